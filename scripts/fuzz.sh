#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (ASan + UBSan) and runs
# each for a given number of seconds, starting from its committed seed corpus
# and replaying every committed crash reproducer first. New corpus entries go
# to build/fuzz/work/<target>, crashes to build/fuzz/artifacts/<target>.
#   bash scripts/fuzz.sh [seconds per target, default 60] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
all_targets=(safetensors engine tokenizer tools constrained schema_guide)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

bash scripts/deps.sh fuzz
CC=clang CXX=clang++ cmake -S tests/fuzz -B build/fuzz -G Ninja >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target "${targets[@]/%/_fuzz}"

# halt_on_error keeps a UBSan report fatal even where recovery is compiled in.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

failed=0
summary=()
for t in "${targets[@]}"; do
  bin="build/fuzz/${t}_fuzz"
  seeds="tests/fuzz/corpus/$t"
  work="build/fuzz/work/$t"
  artifacts="build/fuzz/artifacts/$t/"
  mkdir -p "$work" "$artifacts"
  log="build/fuzz/$t.log"

  if [ -d "tests/fuzz/regressions/$t" ]; then
    echo "== $t: replaying reproducers"
    if ! "$bin" -runs=1 tests/fuzz/regressions/"$t"/* >"build/fuzz/$t.replay.log" 2>&1; then
      tail -40 "build/fuzz/$t.replay.log"
      echo "FAIL $t: a committed reproducer fails again"
      failed=1
      continue
    fi
  fi

  dict=()
  [ -f "tests/fuzz/$t.dict" ] && dict=(-dict="tests/fuzz/$t.dict")
  echo "== $t: fuzzing for ${seconds}s"
  if "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts" "${dict[@]}" "$work" "$seeds" >"$log" 2>&1; then
    execs=$(grep -m1 '^stat::number_of_executed_units' "$log" | awk '{print $2}')
    summary+=("$t: ${execs:-?} executions in ${seconds}s")
  else
    tail -60 "$log"
    echo "FAIL $t: see $log and $artifacts"
    summary+=("$t: FAILED")
    failed=1
  fi
done

printf '%s\n' "${summary[@]}"
exit "$failed"
