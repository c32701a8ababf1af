#!/usr/bin/env bash
# Set-up, build, then start the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh -DSORVI_BUILD_TESTS=OFF -DSORVI_BUILD_BENCH=OFF
exec build/src/sorvi-explorer "$@"
