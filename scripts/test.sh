#!/usr/bin/env bash
# Builds everything and runs the whole test suite: the C++ unit tests through
# CTest, then the Python tests against the freshly installed module.
set -euo pipefail
cd "$(dirname "$0")/.."
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1

bash scripts/deps.sh test

cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIX_BUILD_TESTS=ON
cmake --build build/cpp -j "$(nproc)"
ctest --test-dir build/cpp --output-on-failure -j "$(nproc)"

python3 -m pip install -q --disable-pip-version-check --no-build-isolation .
python3 -m pytest -q tests/python
