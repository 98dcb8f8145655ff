#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test:
#   asan     GCC, AddressSanitizer + UndefinedBehaviorSanitizer, all unit and black-box tests
#            (the benchmarks are built here too, not run)
#   interop  the same build, talking to independent clients (python websockets, headless Chromium)
#   tsan     GCC, ThreadSanitizer, all tests again
#   fuzz     clang + libFuzzer, each fuzz target run for a while (WSTEST_FUZZ_SECONDS, default
#            20 s each) on its seeds in fuzz/corpus/<target>/
# Stops at the first failing stage. Build trees live in build/<stage>/ (git-ignored).
#
#   scripts/test.sh                          everything
#   scripts/test.sh tsan fuzz                only these stages (asan, interop, tsan, fuzz)
#   WSTEST_FUZZ_SECONDS=60 scripts/test.sh   longer fuzzing
set -euo pipefail

stages=("$@")
for s in "${stages[@]}"; do
  case $s in asan|interop|tsan|fuzz) ;; *) echo "test.sh: unknown stage '$s' (asan, interop, tsan, fuzz)" >&2; exit 2 ;; esac
done
want() { (( ${#stages[@]} == 0 )) || [[ " ${stages[*]} " == *" $1 "* ]]; }

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
builds=${WSTEST_BUILD_ROOT:-$src/build}
jobs=${WSTEST_JOBS:-$(nproc)}
fuzz_seconds=${WSTEST_FUZZ_SECONDS:-20}
# Unoptimised sanitizer builds with assertions: they compile about three times faster than -O2,
# which outweighs the slower tests on a small machine.
sanitize_type=${WSTEST_SANITIZE_BUILD_TYPE:-Debug}

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=0:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

summary=()
ctest_prefix=()
passed=0 failed=0 skipped=0
t_all=$SECONDS

finish() {
  echo
  echo "== summary"
  printf '   %s\n' "${summary[@]}"
  echo "   total time $((SECONDS - t_all))s"
  echo "Total: $passed passed, $failed failed, $skipped skipped"
}

# stage NAME COMMAND...: runs the command; on failure prints the summary and ends the script.
stage() {
  local name=$1 t0=$SECONDS rc=0
  shift
  echo
  echo "== $name"
  "$@" || rc=$?
  if (( rc != 0 )); then
    summary+=("FAILED  $name ($((SECONDS - t0))s, exit status $rc)")
    finish
    echo "test.sh: stage '$name' failed" >&2
    exit 1
  fi
  summary+=("ok      $name ($((SECONDS - t0))s)")
}

# (Called through stage, where set -e does not act: every step checks its own status.)
configure_and_build() {  # DIR TARGET CMAKE-ARGS...
  local dir=$1 target=$2
  shift 2
  cmake -S "$src" -B "$dir" -G Ninja "$@" || return
  ninja -C "$dir" -j"$jobs" "$target"
}

# ctest_run DIR LOG CTEST-ARGS...: runs ctest and adds its counts to the totals.
ctest_run() {
  local dir=$1 log=$2 rc=0 line total nfail nskip
  shift 2
  "${ctest_prefix[@]}" ctest --test-dir "$dir" --output-on-failure --no-tests=error --timeout 300 "$@" 2>&1 | tee "$log" || rc=$?
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)
  if [[ -n $line ]]; then
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    nfail=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
    nskip=$(grep -cE '^[[:space:]]*[0-9]+ - .*\(Skipped\)$' "$log" || true)
    passed=$((passed + total - nfail - nskip))
    failed=$((failed + nfail))
    skipped=$((skipped + nskip))
  fi
  return "$rc"
}

run_fuzzers() {
  local dir=$1 found=0 f name seeds work
  for f in "$dir"/fuzz/*; do
    [[ -f $f && -x $f ]] || continue
    found=1
    name=$(basename "$f")
    # Seeds are read from the source tree (fuzz/corpus/<target>/); what the run finds goes to
    # the build tree.
    seeds=$src/fuzz/corpus/$name
    [[ -d $seeds ]] || { echo "fuzz target $name has no seed corpus $seeds" >&2; return 1; }
    work=$dir/corpus-$name
    mkdir -p "$work" || return
    echo "-- $name for ${fuzz_seconds}s (seeds: $seeds)"
    (cd "$dir" && "$f" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 "$work" "$seeds") || return 1
  done
  (( found )) || { echo "no fuzz target was built in $dir/fuzz" >&2; return 1; }
}

stage "install dependencies" "$src/scripts/install-deps.sh" test

if want asan || want interop; then
  stage "asan: build (GCC, address+undefined, with benchmarks)" \
    configure_and_build "$builds/asan" all -DCMAKE_BUILD_TYPE="$sanitize_type" \
      -DWSTEST_SANITIZE=address,undefined -DWSTEST_BENCH=ON -DWSTEST_TESTS=ON
fi
if want asan; then
  stage "asan: unit and black-box tests" \
    ctest_run "$builds/asan" "$builds/asan/ctest.log" -LE interop -j"$jobs"
fi
if want interop; then
  stage "interop: python websockets and headless Chromium against the asan build" \
    ctest_run "$builds/asan" "$builds/asan/ctest-interop.log" -L interop
fi

if want tsan; then
  stage "tsan: build (GCC, thread)" \
    configure_and_build "$builds/tsan" all -DCMAKE_BUILD_TYPE="$sanitize_type" \
      -DWSTEST_SANITIZE=thread -DWSTEST_TESTS=ON
  # No address-space randomisation under TSan: some kernels place mappings where its shadow
  # memory must go ("unexpected memory mapping").
  ctest_prefix=(setarch "$(uname -m)" -R)
  stage "tsan: all tests" ctest_run "$builds/tsan" "$builds/tsan/ctest.log" -j"$jobs"
  ctest_prefix=()
fi

if want fuzz; then
  stage "fuzz: build (clang, libFuzzer)" \
    configure_and_build "$builds/fuzzer" fuzz/all -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DWSTEST_FUZZ=ON -DWSTEST_TESTS=OFF
  stage "fuzz: run each target ${fuzz_seconds}s" run_fuzzers "$builds/fuzzer"
fi

finish
