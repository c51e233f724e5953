#!/usr/bin/env bash
# Lays out every C++ source of the project by .clang-format, in place.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cc' '*.h' | xargs -0 clang-format -i
