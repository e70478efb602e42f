#!/usr/bin/env bash
# The test suites under AddressSanitizer + UndefinedBehaviorSanitizer (gcc).
#   bash scripts/sanitize.sh cpp      C++ unit tests (CTest), leak checks on
#   bash scripts/sanitize.sh python   pytest against a sanitizer build of the
#                                     tarvix_rs module, then a LeakSanitizer
#                                     run of every method (scripts/leak_check.py)
#   bash scripts/sanitize.sh          both
# The Python runs preload libasan, which must come before every other library
# in a process whose interpreter itself is not instrumented.
set -euo pipefail
cd "$(dirname "$0")/.."

what="${1:-all}"
bash scripts/deps.sh test
jobs="$(nproc)"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# malloc may fail as it does without the sanitizer instead of aborting.
asan_common="allocator_may_return_null=1:detect_stack_use_after_return=1"

run_cpp() {
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARVIX_SANITIZE=ON -DTARVIX_BUILD_TESTS=ON -DTARVIX_BUILD_PYTHON=OFF >/dev/null
  cmake --build build/asan -j "$jobs"
  ASAN_OPTIONS="${ASAN_OPTIONS:-$asan_common:detect_leaks=1:strict_string_checks=1}" \
    ctest --test-dir build/asan --output-on-failure -j "$jobs"
}

run_python() {
  cmake -S . -B build/asan-python -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARVIX_SANITIZE=ON -DTARVIX_BUILD_TESTS=OFF -DTARVIX_BUILD_PYTHON=ON \
    -DPython_EXECUTABLE="$(python3 -c 'import sys; print(sys.executable)')" >/dev/null
  cmake --build build/asan-python -j "$jobs" --target tarvix_rs
  local preload py
  preload="$(gcc -print-file-name=libasan.so)"
  # The interpreter itself, not a wrapper script (pyenv's shims are bash,
  # which would run under the preloaded sanitizer too).
  py="$(python3 -c 'import sys; print(sys.executable)')"
  # The interpreter's own allocations at exit are not ours to judge here;
  # leaks are checked by the dedicated run below. Tests that time calls see
  # sanitizer speed, so their bounds are generous.
  LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0 PYTHONPATH="$PWD/build/asan-python" "$py" -c \
    'import tarvix_rs; assert "asan-python" in tarvix_rs.__file__, tarvix_rs.__file__'
  LD_PRELOAD="$preload" ASAN_OPTIONS="$asan_common:detect_leaks=0" \
    TARVIX_SANITIZED=1 PYTHONPATH="$PWD/build/asan-python" \
    "$py" -m pytest -q -p no:cacheprovider tests/python
  LD_PRELOAD="$preload" ASAN_OPTIONS="$asan_common:detect_leaks=1:fast_unwind_on_malloc=0" \
    PYTHONMALLOC=malloc \
    PYTHONPATH="$PWD/build/asan-python:$PWD/tests/python" \
    "$py" scripts/leak_check.py
}

case "$what" in
  cpp) run_cpp ;;
  python) run_python ;;
  all) run_cpp; run_python ;;
  *) echo "usage: $0 [cpp|python|all]" >&2; exit 2 ;;
esac
