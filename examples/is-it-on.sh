# Whether the internal database is on: the last InternalDB section, as the
# companion reads it, says true.
awk '{ sub(/\r$/, "") } p == "InternalDB:" && /^  Enabled: / { on = /^  Enabled: true *(#.*)?$/ } { p = $0 } END { exit !on }' ../conf/tolvane.yml &&
  echo on || echo 'not switched'
