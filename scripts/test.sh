#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test:
#   style    every tracked C++ source and header as .clang-format lays it out (clang-format 14,
#            naming the files that drift), and the naming rule of .clang-tidy alone
#            (readability-identifier-naming) over a file-by-file configure of its own with clang,
#            tests, benchmarks and fuzz targets included, and the portable event loop's file
#   asan     GCC, AddressSanitizer + UndefinedBehaviorSanitizer, all unit and black-box tests
#   interop  the same build, talking to independent clients (python websockets, headless Chromium)
#   package  scripts/check-package.sh: GCC, no sanitizer, unoptimised (it checks what is
#            installed, not its speed), the static and the shared library each installed into
#            a prefix of its own; consumers of every kind built and run against them or the
#            source tree (find_package, pkg-config with plain g++ and -DDEBUG, add_subdirectory,
#            FetchContent); the Debian packages' contents and lintian (no error, no warning);
#            the usage text, README and manual page in agreement. The static build builds the
#            benchmarks too, so that they keep compiling (they are not run); then the comparison
#            bench's unit tests (bench/tests/, Python's unittest)
#   tsan     GCC, ThreadSanitizer, all tests again but the interop ones (their clients add
#            nothing for it to see that the load tests do not)
#   libcxx   clang with libc++ and the portable event loop (Asio's, WSTEST_PORTABLE_IO): the
#            POSIX path of macOS and the other systems, beyond GCC's runtime and the service's
#            own Linux loop; unit and black-box tests
#   windows  the mingw-w64 cross build (preset windows): the library's unit tests under Wine,
#            then the black-box tests (the asan build's, built here when that stage did not
#            run) against ws_server.exe under Wine; prints the tests skipped there and why;
#            the zip's layout and the install's (scripts/check-package.sh zip)
#   fuzz     clang + libFuzzer, each fuzz target run for a while (WSTEST_FUZZ_SECONDS, default
#            15 s each, two targets at a time) on its seeds in fuzz/corpus/<target>/
# Stops at the first failing stage, and ends with a summary of the stages and their times.
# Build trees live in build/<stage>/ (git-ignored; the package stage's in build/package-test/).
# The test stages build each directory's files as one translation unit (CMake's unity build),
# which halves their compile time; the package stage builds file by file, so that a file which
# forgets an include still fails somewhere.
#
#   scripts/test.sh                          everything
#   scripts/test.sh tsan fuzz                only these stages (style, asan, interop, package,
#                                            tsan, libcxx, windows, fuzz)
#   WSTEST_FUZZ_SECONDS=60 scripts/test.sh   longer fuzzing
set -euo pipefail

stages=("$@")
for s in "${stages[@]}"; do
  case $s in style|asan|interop|package|tsan|libcxx|windows|fuzz) ;;
    *) echo "test.sh: unknown stage '$s' (style, asan, interop, package, tsan, libcxx, windows, fuzz)" >&2; exit 2 ;;
  esac
done
# Without names every stage runs.
want() {
  (( ${#stages[@]} == 0 )) || [[ " ${stages[*]} " == *" $1 "* ]]
}

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
builds=${WSTEST_BUILD_ROOT:-$src/build}
jobs=${WSTEST_JOBS:-$(nproc)}
fuzz_seconds=${WSTEST_FUZZ_SECONDS:-15}
# Unoptimised sanitizer builds with assertions: they compile about three times faster than -O2,
# which outweighs the slower tests on a small machine. Debug information as line tables only:
# enough for file and line in every sanitizer report, and quicker to compile and link.
sanitize_type=${WSTEST_SANITIZE_BUILD_TYPE:-Debug}
sanitize_flags=(-DCMAKE_BUILD_TYPE="$sanitize_type" -DCMAKE_CXX_FLAGS_DEBUG=-g1)
unity=(-DCMAKE_UNITY_BUILD=ON)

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

# run_fuzzers DIR: every fuzz target built in DIR/fuzz, two at a time (a core each), for
# fuzz_seconds each; each one's output is shown when it ends.
run_fuzzers() {
  local dir=$1 f name seeds work i rc=0
  local targets=() pids=() names=()
  for f in "$dir"/fuzz/*; do
    [[ -f $f && -x $f ]] && targets+=("$f")
  done
  (( ${#targets[@]} )) || { echo "no fuzz target was built in $dir/fuzz" >&2; return 1; }
  for f in "${targets[@]}"; do
    name=$(basename "$f")
    # Seeds are read from the source tree (fuzz/corpus/<target>/); what the run finds goes to
    # the build tree.
    seeds=$src/fuzz/corpus/$name
    [[ -d $seeds ]] || { echo "fuzz target $name has no seed corpus $seeds" >&2; return 1; }
  done
  for ((i = 0; i < ${#targets[@]}; i += 2)); do
    pids=() names=()
    for f in "${targets[@]:i:2}"; do
      name=$(basename "$f")
      work=$dir/corpus-$name
      mkdir -p "$work" || return
      echo "-- $name for ${fuzz_seconds}s (seeds: $src/fuzz/corpus/$name)"
      # -timeout: an input that runs this long is a hang; well above what a stalled shared
      # machine takes for one.
      (cd "$dir" && exec "$f" -max_total_time="$fuzz_seconds" -timeout=60 -rss_limit_mb=2048 \
          -print_final_stats=1 "$work" "$src/fuzz/corpus/$name") >"$dir/fuzz-$name.log" 2>&1 &
      pids+=($!) names+=("$name")
    done
    for ((j = 0; j < ${#pids[@]}; ++j)); do
      if wait "${pids[j]}"; then
        echo "-- ${names[j]}: $(grep -E '^(Done|stat::number_of_executed_units)' "$dir/fuzz-${names[j]}.log" | tr '\n' ' ')"
      else
        echo "-- ${names[j]} FAILED; its output ($dir/fuzz-${names[j]}.log) ends:"
        tail -n 60 "$dir/fuzz-${names[j]}.log"
        rc=1
      fi
    done
    (( rc == 0 )) || return 1
  done
}

# bench_unit_tests: the comparison bench's own tests (its readers of the load generators' and
# counters' output, its tables), by Debian's python3 with its standard library.
bench_unit_tests() {
  local log=$builds/bench-unittest.log rc=0 n
  mkdir -p "$builds" || return
  PYTHONPATH=$src/bench /usr/bin/python3 -m unittest discover -s "$src/bench/tests" -v 2>&1 \
    | tee "$log" || rc=$?
  n=$(sed -nE 's/^Ran ([0-9]+) tests? in .*/\1/p' "$log")
  if (( rc == 0 )); then
    passed=$((passed + ${n:-0}))
  else
    failed=$((failed + 1))
  fi
  return "$rc"
}

# The layout depends on clang-format's version: the one the files were formatted with.
clang_format=clang-format-14
clang_tidy=clang-tidy-14
run_clang_tidy=run-clang-tidy-14

# The project's C++ sources and headers, relative to $src: those git tracks in a checkout; in a
# copy without git (an unpacked archive, a machine without it) those of the source folders.
cxx_sources() {
  if command -v git >/dev/null && git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$src" ls-files '*.cpp' '*.hpp' '*.h'
  else
    (cd "$src" && find log server tests bench fuzz examples -type d -name node_modules -prune -o \
      -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print | sort)
  fi
}

# style_format: every C++ source and header as .clang-format lays it out; names the files that
# drift (clang-format-14 -i FILE... rewrites them).
style_format() {
  local files=() out rc=0 drift
  mapfile -t files < <(cxx_sources) || return
  (( ${#files[@]} )) || { echo "no C++ source found in $src" >&2; return 1; }
  out=$(cd "$src" && printf '%s\0' "${files[@]}" |
    xargs -0 -n 16 -P "$jobs" "$clang_format" --dry-run --Werror 2>&1) || rc=$?
  if (( rc == 0 )); then
    echo "-- all ${#files[@]} C++ sources and headers are formatted"
    return 0
  fi
  drift=$(sed -nE 's/^([^:]+):[0-9]+:[0-9]+: error: code should be clang-formatted.*/\1/p' <<<"$out" | sort -u)
  if [[ -z $drift ]]; then
    printf '%s\n' "$out" | tail -n 40  # clang-format itself failed
    return 1
  fi
  echo "-- $(grep -c . <<<"$drift") of ${#files[@]} C++ files drift from .clang-format ($clang_format -i FILE... rewrites them):"
  sed 's/^/   /' <<<"$drift"
  return 1
}

# tidy_names DIR FILES-REGEX CMAKE-ARGS...: configures DIR (a compile database, file by
# file: the unity builds' databases list unity files) and runs the naming check over the files
# of it that match FILES-REGEX. Prints the warnings in the project's own files; clang-tidy's
# warnings without a place (a compound requirement's invented template parameter in the
# standard library's headers, which clang-tidy 14 names 'expr-type') are not the project's.
tidy_names() {
  local dir=$1 files=$2 log=$1/clang-tidy.log rc=0 found
  shift 2
  mkdir -p "$dir" || return
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_UNITY_BUILD=OFF \
    "$@" >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; return 1; }
  # run-clang-tidy colours its output whatever it is written to.
  "$run_clang_tidy" -clang-tidy-binary "$clang_tidy" -p "$dir" -j "$jobs" -quiet \
    -checks='-*,readability-identifier-naming' "$files" 2>&1 | sed 's/\x1b\[[0-9;]*m//g' >"$log" ||
    rc=$?
  (( rc == 0 )) || { grep -E 'error:' "$log" | sort -u | head -n 40; echo "clang-tidy failed ($log)" >&2; return 1; }
  found=$(grep -F "$src/" "$log" | grep -E ': warning: .*\[readability-identifier-naming\]$' |
    sed "s|^$src/||" | sort -u)
  if [[ -n $found ]]; then
    printf '%s\n' "$found"
    return 1
  fi
}

# style_names: the naming rule over everything that builds here. clang, so that the fuzz targets
# are in the database too; then the portable event loop's one file of its own (a configure with
# WSTEST_PORTABLE_IO). The Windows files are not checked: their headers are not on this system.
style_names() {
  local dir=$builds/style rc=0 n
  tidy_names "$dir" '.*' -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
    -DWSTEST_TESTS=ON -DWSTEST_BENCH=ON -DWSTEST_FUZZ=ON || rc=1
  tidy_names "$dir-portable" '/platform/portable/' \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DWSTEST_PORTABLE_IO=ON || rc=1
  if (( rc == 0 )); then
    n=$(cat "$dir/clang-tidy.log" "$dir-portable/clang-tidy.log" | grep -cE '^clang-tidy')
    echo "-- no naming warning in the project's files ($n files checked)"
  else
    echo "-- the names above break the rule of .clang-tidy (or list a designed name there)"
  fi
  return "$rc"
}

stage "install dependencies" "$src/scripts/install-deps.sh" test

if want style; then
  stage "style: clang-format" style_format
  passed=$((passed + 1))
  stage "style: the naming check (clang-tidy)" style_names
  passed=$((passed + 1))
fi

if want asan || want interop; then
  stage "asan: build (GCC, address+undefined)" \
    configure_and_build "$builds/asan" all "${sanitize_flags[@]}" \
      -DWSTEST_SANITIZE=address,undefined -DWSTEST_BENCH=OFF -DWSTEST_TESTS=ON "${unity[@]}"
fi
if want asan; then
  stage "asan: unit and black-box tests" \
    ctest_run "$builds/asan" "$builds/asan/ctest.log" -LE interop -j"$jobs"
fi
if want interop; then
  stage "interop: python websockets and headless Chromium against the asan build" \
    ctest_run "$builds/asan" "$builds/asan/ctest-interop.log" -L interop
fi

if want package; then
  # Its own build trees (build/package-test/), never build/package, which the README's steps
  # hand to the user.
  stage "package: the library and the service as their users take them (scripts/check-package.sh)" \
    "$src/scripts/check-package.sh" "$builds"
  passed=$((passed + 1))  # the stage is one check of its own
  stage "package: the comparison bench's unit tests (python3 unittest)" bench_unit_tests
fi

if want tsan; then
  stage "tsan: build (GCC, thread)" \
    configure_and_build "$builds/tsan" all "${sanitize_flags[@]}" \
      -DWSTEST_SANITIZE=thread -DWSTEST_TESTS=ON "${unity[@]}"
  # No address-space randomisation under TSan: some kernels place mappings where its shadow
  # memory must go ("unexpected memory mapping").
  ctest_prefix=(setarch "$(uname -m)" -R)
  stage "tsan: unit and black-box tests" \
    ctest_run "$builds/tsan" "$builds/tsan/ctest.log" -LE interop -j"$jobs"
  ctest_prefix=()
fi

if want libcxx; then
  # Unoptimised, line tables only: the stage checks that the code builds and behaves alike on
  # another C++ runtime and on the portable event loop (the preset's WSTEST_PORTABLE_IO), not
  # its speed.
  stage "libcxx: build (clang, libc++)" \
    configure_and_build "$builds/libcxx" all --preset libcxx -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
      -DWSTEST_TESTS=ON "${unity[@]}"
  stage "libcxx: unit and black-box tests" \
    ctest_run "$builds/libcxx" "$builds/libcxx/ctest.log" -LE interop -j"$jobs"
fi

# windows_skips LOG: the tests skipped on Windows and why, from ctest's full log of a run.
windows_skips() {
  awk '/^[0-9]+\/[0-9]+ Testing: / {name = $3}
       /a Windows service has no/ {print "   " name ": " $0}' "$1" | sort -u
}

# Makes the Wine prefix, then holds one wine server in it for the rest of the run, ended when the
# test command ends. Left to itself a wine server ends 3 s after its last program, and a program
# that starts while it ends fails at once, exit status 1 and not a word under WINEDEBUG=-all: the
# black-box stage, which starts a moment after the unit tests, met that. The server's own Windows
# processes (services, the desktop), which live as long as it does, are started by a first
# program whose output goes nowhere: started by a test, they would hold its output open, and
# ctest would wait for them.
wine_prefix() {  # DIR: the Windows build tree
  local list=("$src/scripts/wine-run.sh" "$1/wine" "$1/tests/log/log_tests.exe" --gtest_list_tests)
  "${list[@]}" >/dev/null || return
  WINEPREFIX=$1/wine wineserver --wait || true  # the listing's server gone first
  WINEPREFIX=$1/wine wineserver --persistent || return
  trap "WINEPREFIX='$1/wine' wineserver --kill 2>/dev/null || true" EXIT
  "${list[@]}" >/dev/null 2>&1
}

if want windows; then
  stage "windows: build (mingw-w64)" \
    configure_and_build "$builds/windows" all --preset windows "${unity[@]}" \
      -DCMAKE_CROSSCOMPILING_EMULATOR="$src/scripts/wine-run.sh;$builds/windows/wine"
  # The Wine prefix made by one program alone, before any test: two Wine programs starting at
  # once in a prefix still being made have hung on a fresh machine.
  stage "windows: the Wine prefix" wine_prefix "$builds/windows"
  stage "windows: the library's unit tests under Wine" \
    ctest_run "$builds/windows" "$builds/windows/ctest.log" -j1 --timeout 150
  # The black-box tests are programs of this machine that start the service through Wine.
  if ! want asan && ! want interop; then
    stage "windows: build the black-box tests (GCC, address+undefined)" \
      configure_and_build "$builds/asan" tests/server/all "${sanitize_flags[@]}" \
        -DWSTEST_SANITIZE=address,undefined -DWSTEST_BENCH=OFF -DWSTEST_TESTS=ON "${unity[@]}"
  fi
  export WSTEST_SERVICE_DIR=$builds/windows/server/soft
  export WSTEST_SERVICE_EMULATOR="$src/scripts/wine-run.sh $builds/windows/wine"
  stage "windows: black-box tests against ws_server.exe under Wine" \
    ctest_run "$builds/asan" "$builds/windows/ctest-blackbox.log" -L blackbox -j"$jobs"
  unset WSTEST_SERVICE_DIR WSTEST_SERVICE_EMULATOR
  skips=$(windows_skips "$builds/asan/Testing/Temporary/LastTest.log")
  echo "-- $(grep -c . <<<"$skips") black-box tests skipped on Windows:"
  echo "$skips"
  stage "windows: the zip and the install layout (scripts/check-package.sh zip)" \
    "$src/scripts/check-package.sh" zip "$builds/windows"
fi

if want fuzz; then
  stage "fuzz: build (clang, libFuzzer)" \
    configure_and_build "$builds/fuzzer" fuzz/all -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DWSTEST_FUZZ=ON -DWSTEST_TESTS=OFF \
      "${unity[@]}"
  stage "fuzz: run each target ${fuzz_seconds}s, two at a time" run_fuzzers "$builds/fuzzer"
fi

finish
