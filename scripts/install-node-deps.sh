#!/usr/bin/env bash
# Installs the pinned Node.js packages of the multiplexer's interoperability peer
# (tests/interop/package-lock.json) into tests/interop/node_modules.
set -euo pipefail
cd "$(dirname "$0")/../tests/interop"

if ! command -v npm >/dev/null; then
  echo "npm is missing: run scripts/install-deps.sh first" >&2
  exit 1
fi
# The lock file is the single source of versions; npm ci refuses to change it.
npm ci --no-audit --no-fund --loglevel=error
