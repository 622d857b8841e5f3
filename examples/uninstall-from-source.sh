sudo xargs rm -f <build-release/install_manifest.txt
sudo rmdir /usr/local/share/doc/enable-internal-db
