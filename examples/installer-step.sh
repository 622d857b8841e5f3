#!/bin/sh
# An installer step: it fails unless the internal database is on afterwards
# (the last InternalDB section, as the companion reads it, says true).
cd "/opt/tolvane/bin" || exit 1
enable-internal-db || exit 1    # the tool has said why
awk 'NR == 1 { sub(/^\357\273\277/, "") } { sub(/\r$/, "") } p == "InternalDB:" && /^  Enabled: / { on = /^  Enabled: true *(#.*)?$/ } { p = $0 } END { exit !on }' ../conf/tolvane.yml ||
  { echo "tolvane.yml: InternalDB not switched (CRLF line ends? other indentation?)" >&2; exit 1; }
