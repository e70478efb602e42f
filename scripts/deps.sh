#!/usr/bin/env bash
# Installs what building and testing need on a fresh machine: GoogleTest and
# Google Benchmark from Debian, the Python packages from PyPI. Idempotent and
# quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

# clang and its libFuzzer runtime build the fuzz targets (scripts/fuzz.sh);
# chromium and its driver run the server's playground page in a test.
apt_packages=(libgtest-dev libbenchmark-dev clang chromium chromium-driver)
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

# The libFuzzer runtime ships in a package named after clang's major version
# (libclang-rt-14-dev on Debian 12); found by linking a trivial target.
if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
    clang++ -x c++ -fsanitize=fuzzer - -o /dev/null >/dev/null 2>&1; then
  major="$(clang++ --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)"
  echo "installing libclang-rt-${major}-dev"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "libclang-rt-${major}-dev" >/dev/null
fi

python3 -m pip install -q --disable-pip-version-check -r requirements-dev.txt
