#!/usr/bin/env bash
# Installs what one job needs, and nothing more. Idempotent and quick when
# everything is already there.
#   bash scripts/deps.sh demo    build and run the demo: requirements.txt only
#   bash scripts/deps.sh test    + GoogleTest, chromium and its driver (Debian: the
#                                server's playground test) and requirements-test.txt
#   bash scripts/deps.sh bench   + Google Benchmark (Debian) and requirements-bench.txt
#   bash scripts/deps.sh train   + WordNet (Debian) and requirements-train.txt
#   bash scripts/deps.sh clang   + clang (Debian)
#   bash scripts/deps.sh fuzz    + clang and its libFuzzer runtime (Debian)
# Several jobs may be named at once. Python packages go to the active virtual
# environment, else to the interpreter's own site-packages. Debian packages
# need root (or password-less sudo); otherwise they are named and skipped.
set -euo pipefail
cd "$(dirname "$0")/.."

[ $# -gt 0 ] || set -- test

apt_updated=0
apt_install() {
  local missing=() p
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  local run=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
      run=(sudo)
    else
      echo "deps.sh: not root: skipping Debian packages ${missing[*]}; install them yourself" >&2
      return 0
    fi
  fi
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "deps.sh: no apt-get: install ${missing[*]} yourself" >&2
    return 0
  fi
  echo "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if [ "$apt_updated" -eq 0 ]; then
    "${run[@]}" apt-get update -qq
    apt_updated=1
  fi
  "${run[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
}

pip_install() {
  local extra=()
  # A distribution's own Python refuses installs outside a virtual
  # environment (PEP 668); on a bare machine we install there on purpose.
  if python3 -c 'import sys; sys.exit(sys.prefix != sys.base_prefix)' &&
      [ -f "$(python3 -c 'import sysconfig; print(sysconfig.get_path("stdlib"))')/EXTERNALLY-MANAGED" ]; then
    extra=(--break-system-packages)
  fi
  python3 -m pip install -q --disable-pip-version-check "${extra[@]}" "$@"
}

for job in "$@"; do
  case "$job" in
    demo) pip_install -r requirements.txt ;;
    test)
      apt_install libgtest-dev chromium chromium-driver
      pip_install -r requirements-test.txt
      ;;
    bench)
      apt_install libbenchmark-dev
      pip_install -r requirements-bench.txt
      ;;
    train)
      apt_install wordnet-base  # the WordNet data training/lexicon.py reads
      pip_install -r requirements-train.txt
      ;;
    clang) apt_install clang ;;
    fuzz)
      apt_install clang
      # The libFuzzer runtime ships in a package named after clang's major
      # version (libclang-rt-14-dev on Debian 12); found by linking a trivial target.
      if command -v clang++ >/dev/null 2>&1 &&
          ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
          clang++ -x c++ -fsanitize=fuzzer - -o /dev/null >/dev/null 2>&1; then
        major="$(clang++ --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)"
        apt_install "libclang-rt-${major}-dev"
      fi
      ;;
    *) echo "usage: $0 [demo|test|bench|train|clang|fuzz]..." >&2; exit 2 ;;
  esac
done
