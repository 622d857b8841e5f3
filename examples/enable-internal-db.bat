@echo off
rem Switches on Tolvane's internal database; fails unless it is on afterwards.
setlocal EnableDelayedExpansion
cd /d "C:\Tolvane\bin"
if errorlevel 1 exit /b 1
"C:\Tolvane\tools\enable-internal-db.exe"
if errorlevel 1 exit /b %ERRORLEVEL%
set "on="
set "after="
rem The first word of each line, and the second: the Enabled: line right
rem after the last InternalDB: must say true, as the companion reads it.
for /f "usebackq tokens=1,2" %%A in ("..\conf\tolvane.yml") do (
  set "key=%%A"
  set "value=%%B"
  if defined after if "!key!"=="Enabled:" (
    set "on="
    if "!value!"=="true" set "on=1"
  )
  set "after="
  if "!key!"=="InternalDB:" set "after=1"
)
if not defined on (
  >&2 echo tolvane.yml: InternalDB not switched ^(CRLF line ends? other indentation?^)
  exit /b 1
)
