# shellcheck shell=sh
sudo dnf install ./enable-internal-db-1.0.0-1.x86_64.rpm
