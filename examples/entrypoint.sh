#!/bin/sh
# A container's entrypoint, where conf/ is a volume: the companion starts
# only with its internal database on.
set -e
cd "/opt/tolvane/bin"
enable-internal-db
awk 'NR == 1 { sub(/^\357\273\277/, "") } { sub(/\r$/, "") } p == "InternalDB:" && /^  Enabled: / { on = /^  Enabled: true *(#.*)?$/ } { p = $0 } END { exit !on }' ../conf/tolvane.yml ||
  { echo "tolvane.yml: InternalDB not switched (CRLF line ends? other indentation?)" >&2; exit 1; }
exec "$@"
