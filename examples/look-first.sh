# shellcheck shell=sh
# What the tool would switch: the line after InternalDB: as it is
# (^M$ ends a CRLF line, ^I is a tab).
grep -n -A1 'InternalDB:' ../conf/tolvane.yml | cat -et
