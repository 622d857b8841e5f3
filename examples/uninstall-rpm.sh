# shellcheck shell=sh
sudo dnf remove enable-internal-db
