#!/usr/bin/env bash
# The main job: installs what the demo needs (requirements.txt: the build
# tools and the runtime packages), builds and installs the package with pip
# (scikit-build-core drives CMake), then runs the demo. Works inside a virtual
# environment and on a bare machine alike.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh demo
python3 -m pip install -q --disable-pip-version-check --no-build-isolation .
python3 examples/demo.py
