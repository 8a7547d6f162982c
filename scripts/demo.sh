#!/usr/bin/env bash
# Builds the Linux program and runs it on the built-in demo machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DDROVIK_TESTS=OFF >/dev/null
cmake --build build/demo -j2 --target DrovikCleaner >/dev/null
exec python3 scripts/demo.py
