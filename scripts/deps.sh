#!/usr/bin/env bash
# Installs what building and testing need on a fresh machine: GoogleTest and
# Google Benchmark from Debian, the Python packages from PyPI. Idempotent and
# quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(libgtest-dev libbenchmark-dev)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

python3 -m pip install -q --disable-pip-version-check -r requirements-dev.txt
