#!/bin/sh
# An installer step: it fails unless the internal database is on afterwards.
cd /opt/tolvane/bin || exit 1
enable-internal-db || exit 1    # the tool has said why
awk 'p ~ /InternalDB:$/ && /^  Enabled: true/ { on = 1 } { p = $0 } END { exit !on }' ../conf/tolvane.yml ||
  { echo "tolvane.yml: InternalDB not switched (CRLF line ends? other indentation?)" >&2; exit 1; }
