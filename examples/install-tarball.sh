# shellcheck shell=sh
tar -xzf enable-internal-db-1.0.0-linux-x86_64.tar.gz
cd enable-internal-db-1.0.0-linux-x86_64 || exit
install -D -m 755 bin/enable-internal-db /usr/local/bin/enable-internal-db
install -D -m 644 share/man/man1/enable-internal-db.1.gz /usr/local/share/man/man1/enable-internal-db.1.gz
mkdir -p /usr/local/share/doc
cp -R share/doc/enable-internal-db /usr/local/share/doc/
