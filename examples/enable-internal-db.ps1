# Switches on Tolvane's internal database; fails unless it is on afterwards.
Set-Location C:\Tolvane\bin
& C:\Tolvane\tools\enable-internal-db.exe
if ($LASTEXITCODE -ne 0) { throw "enable-internal-db failed with status $LASTEXITCODE" }
$text = [string](Get-Content -Raw -LiteralPath ..\conf\tolvane.yml)
if (-not $text.Contains("InternalDB:`n  Enabled: true")) {
  throw "tolvane.yml: InternalDB not switched (CRLF line ends? other indentation?)"
}
