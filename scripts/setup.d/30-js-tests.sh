#!/usr/bin/env bash
# Installs the page-script tests' npm dependencies (jsdom) from the committed lock.
# Skipped when node_modules was installed from the same lock.
set -euo pipefail
dir=$(cd "$(dirname "$0")/../../tests/js" && pwd)
stamp="$dir/node_modules/.nalvo-lock.sha256"
want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
cd "$dir"
npm ci --no-audit --no-fund --loglevel=error
echo "$want" > "$stamp"
