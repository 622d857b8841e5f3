# shellcheck shell=sh
xargs rm -f <build-release/install_manifest.txt
rmdir /usr/local/share/doc/enable-internal-db/docs /usr/local/share/doc/enable-internal-db/examples
rmdir /usr/local/share/doc/enable-internal-db
