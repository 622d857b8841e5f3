# Checks the downloads in this folder against SHA256SUMS.
$checked = 0
foreach ($line in Get-Content SHA256SUMS) {
  $hash, $name = -split $line
  if (Test-Path -LiteralPath $name) {
    if ((Get-FileHash -Algorithm SHA256 -LiteralPath $name).Hash -ne $hash) { throw "${name}: does not match SHA256SUMS" }
    "${name}: OK"
    $checked++
  }
}
if ($checked -eq 0) { throw "none of the files SHA256SUMS lists is here" }
