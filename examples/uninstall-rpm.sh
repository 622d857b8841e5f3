sudo dnf remove enable-internal-db
