#!/usr/bin/env bash
# Builds the tool and runs it on a scratch copy of demo/, the way a user
# would: from the directory beside conf/. Shows the change as a diff.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" --build-only
cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target enable-internal-db >/dev/null
tool="$root/build-release/enable-internal-db"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp -R "$root/demo/conf" "$scratch/conf"
mkdir "$scratch/bin" "$scratch/before"
cp "$scratch/conf/tolvane.yml" "$scratch/before/tolvane.yml"

echo "\$ cd $scratch/bin && enable-internal-db"
status=0
(cd "$scratch/bin" && "$tool") || status=$?
echo "exit status: $status"
echo
(cd "$scratch" && diff -u --label before/conf/tolvane.yml --label after/conf/tolvane.yml \
  before/tolvane.yml conf/tolvane.yml) || true
exit "$status"
