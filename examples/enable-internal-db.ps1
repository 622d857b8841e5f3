# Switches on Tolvane's internal database; fails unless it is on afterwards
# (the last InternalDB section, as the companion reads it, says true).
$ErrorActionPreference = 'Stop'
Set-Location 'C:\Tolvane\bin'
& 'C:\Tolvane\tools\enable-internal-db.exe'
if ($LASTEXITCODE -ne 0) { throw "enable-internal-db failed with status $LASTEXITCODE" }
$text = [string](Get-Content -Raw -LiteralPath '..\conf\tolvane.yml')
$sections = [regex]::Matches($text, '(?m)^InternalDB:\r?\n  Enabled: (\S+)')
if ($sections.Count -eq 0 -or $sections[$sections.Count - 1].Groups[1].Value -ne 'true') {
  throw "tolvane.yml: InternalDB not switched (CRLF line ends? other indentation?)"
}
