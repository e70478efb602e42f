#!/usr/bin/env bash
# The main job: installs the dependencies, builds and installs the tarvix_rs
# module with pip (scikit-build-core drives CMake), then runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
python3 -m pip install -q --disable-pip-version-check --no-build-isolation .
python3 examples/demo.py
