#!/usr/bin/env bash
# Builds the whole project with clang (the libraries, both Python extension
# modules and the C++ tests) and runs the C++ tests, so that it keeps
# building with either compiler.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh test clang
CC=clang CXX=clang++ cmake -S . -B build/clang -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTARVIX_BUILD_TESTS=ON -DTARVIX_BUILD_PYTHON=ON \
  -DPython_EXECUTABLE="$(python3 -c 'import sys; print(sys.executable)')" >/dev/null
cmake --build build/clang -j "$(nproc)"
ctest --test-dir build/clang --output-on-failure -j "$(nproc)"
