# Checks the downloads in this folder against SHA256SUMS.
Get-Content SHA256SUMS | ForEach-Object {
  $hash, $name = -split $_
  if (Test-Path -LiteralPath $name) {
    if ((Get-FileHash -Algorithm SHA256 -LiteralPath $name).Hash -ne $hash) { throw "${name}: does not match SHA256SUMS" }
    "${name}: OK"
  }
}
