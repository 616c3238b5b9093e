#!/usr/bin/env bash
# Test-only dependencies that do not come from apt (pinned by lock files).
set -euo pipefail
cd "$(dirname "$0")/.."
for lock in $(find tests -name package-lock.json -not -path '*/node_modules/*'); do
  dir=$(dirname "$lock")
  # npm ci only when the installed tree does not match the lock file.
  if [ ! -f "$dir/node_modules/.package-lock.json" ] || ! cmp -s <(jq -S .packages "$lock" | jq 'del(."")') <(jq -S .packages "$dir/node_modules/.package-lock.json"); then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
