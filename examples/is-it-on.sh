# shellcheck shell=sh
# Whether the internal database is on: the last InternalDB section, as the
# companion reads it, says true.
awk 'NR == 1 { sub(/^\357\273\277/, "") } { sub(/\r$/, "") } p == "InternalDB:" && /^  Enabled: / { on = /^  Enabled: true *(#.*)?$/ } { p = $0 } END { exit !on }' ../conf/tolvane.yml &&
  echo on || echo 'not switched'
