# shellcheck shell=sh
# Whether the internal database is on (status 0) or not (status 1):
# the last InternalDB section, as the companion reads it, says true
# (a byte-order mark and CRs taken off).
if awk 'NR == 1 { sub(/^\357\273\277/, "") }
  { sub(/\r$/, "") }
  p == "InternalDB:" && /^  Enabled: / {
    on = /^  Enabled: true *(#.*)?$/ }
  { p = $0 }
  END { exit !on }' ../conf/tolvane.yml
then echo on; else echo 'not switched'; false; fi
