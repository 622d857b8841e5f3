# shellcheck shell=sh
cmake --preset release && cmake --build --preset release   # build-release/enable-internal-db
cmake --install build-release --strip --prefix /usr/local
