# Whether the internal database is switched on.
awk 'p ~ /InternalDB:$/ && /^  Enabled: true/ { on = 1 } { p = $0 } END { exit !on }' ../conf/tolvane.yml &&
  echo on || echo 'not switched'
