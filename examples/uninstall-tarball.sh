# shellcheck shell=sh
rm -f /usr/local/bin/enable-internal-db /usr/local/share/man/man1/enable-internal-db.1.gz
rm -rf /usr/local/share/doc/enable-internal-db
