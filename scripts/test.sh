#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test:
#   asan     GCC, AddressSanitizer + UndefinedBehaviorSanitizer, all unit and black-box tests
#   interop  the same build, talking to independent clients (python websockets, headless Chromium)
#   package  GCC, no sanitizer, unoptimised (it checks what is installed, not its speed): cmake
#            --install into a temporary prefix, a consumer project (examples/log-consumer)
#            built and run against that prefix alone, and the Debian packages from cpack -G DEB
#            with their contents checked; the public headers are those the build lists from the
#            library's file set, and no others. The same build tree builds the benchmarks, so
#            that they keep compiling (they are not run)
#   tsan     GCC, ThreadSanitizer, all tests again but the interop ones (their clients add
#            nothing for it to see that the load tests do not)
#   libcxx   clang with libc++ and the portable event loop (Asio's, WSTEST_PORTABLE_IO): the
#            POSIX path of macOS and the other systems, beyond GCC's runtime and the service's
#            own Linux loop; unit and black-box tests
#   windows  the mingw-w64 cross build (preset windows): the library's unit tests under Wine,
#            then the black-box tests (the asan build's, built here when that stage did not
#            run) against ws_server.exe under Wine; prints the tests skipped there and why
#   fuzz     clang + libFuzzer, each fuzz target run for a while (WSTEST_FUZZ_SECONDS, default
#            15 s each, two targets at a time) on its seeds in fuzz/corpus/<target>/
# Stops at the first failing stage, and ends with a summary of the stages and their times.
# Build trees live in build/<stage>/ (git-ignored). The test stages build each directory's files
# as one translation unit (CMake's unity build), which halves their compile time; the package
# stage builds file by file, so that a file which forgets an include still fails somewhere.
#
#   scripts/test.sh                          everything
#   scripts/test.sh tsan fuzz                only these stages (asan, interop, package, tsan,
#                                            libcxx, windows, fuzz)
#   WSTEST_FUZZ_SECONDS=60 scripts/test.sh   longer fuzzing
set -euo pipefail

stages=("$@")
for s in "${stages[@]}"; do
  case $s in asan|interop|package|tsan|libcxx|windows|fuzz) ;;
    *) echo "test.sh: unknown stage '$s' (asan, interop, package, tsan, libcxx, windows, fuzz)" >&2; exit 2 ;;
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

# ---- package: installation, the CMake package and the Debian packages
# (Called through stage, like everything above: each step checks its own status.)

pkg_fail() { echo "package: $*" >&2; return 1; }

# The library's files besides its headers, below the prefix: what the dev package holds too.
dev_files=(lib/libwstest_log.a lib/cmake/wstest/wstestConfig.cmake
  lib/cmake/wstest/wstestConfigVersion.cmake lib/cmake/wstest/wstestTargets.cmake)

# package_check DIR: DIR is the build tree, built; the temporary prefix and consumer go to
# DIR/check.
package_check() {
  local dir=$1 work prefix f h deb missing out extra headers=()
  work=$dir/check
  prefix=$work/prefix
  rm -rf "$work" && mkdir -p "$work" || return
  # The public headers, as the build wrote them from the library's file set: one path below
  # the prefix a line. The installation and the dev package must hold these and no others.
  mapfile -t headers <"$dir/installed-headers.txt" || return
  (( ${#headers[@]} > 0 )) || pkg_fail "$dir/installed-headers.txt lists no header" || return

  echo "-- cmake --install into $prefix"
  cmake --install "$dir" --prefix "$prefix" || pkg_fail "cmake --install failed" || return
  for f in bin/ws_server "${dev_files[@]}" "${headers[@]}"; do
    [[ -f $prefix/$f ]] || pkg_fail "cmake --install did not install $f" || return
  done
  extra=$(comm -13 <(printf '%s\n' "${headers[@]}" | sort) \
    <(cd "$prefix" && find include ! -type d | sort)) || return
  [[ -z $extra ]] || pkg_fail "installed under include/ beside the public headers: $extra" || return
  # The installed package must not point back into the source or build tree.
  if grep -rlF -e "$src" -e "$dir" "$prefix/lib/cmake/wstest"; then
    pkg_fail "the installed CMake package names the source or build tree (files above)"; return
  fi

  echo "-- each installed header compiles on its own, against the prefix alone"
  for h in "${headers[@]}"; do
    printf '#include <%s>\n' "${h#include/}" | g++ -std=c++20 -fsyntax-only -x c++ -I"$prefix/include" - \
      || pkg_fail "installed header $h does not compile on its own" || return
  done
  echo "-- the README's C++ example compiles against the prefix"
  awk '/^```cpp$/ {on = 1; next} /^```$/ {on = 0} on' "$src/README.md" >"$work/readme_example.cpp"
  [[ -s $work/readme_example.cpp ]] || pkg_fail "README.md has no \`\`\`cpp example" || return
  g++ -std=c++20 -fsyntax-only -I"$prefix/include" "$work/readme_example.cpp" \
    || pkg_fail "the README's C++ example does not compile" || return

  # A copy of the consumer, so that nothing but the prefix can lend it headers or targets.
  echo "-- examples/log-consumer built against the prefix alone"
  cp -r "$src/examples/log-consumer" "$work/consumer-src" || return
  cmake -S "$work/consumer-src" -B "$work/consumer-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF || pkg_fail "the consumer does not configure" || return
  grep -qxF "wstest_DIR:PATH=$prefix/lib/cmake/wstest" "$work/consumer-build/CMakeCache.txt" \
    || pkg_fail "the consumer found wstest elsewhere: $(grep '^wstest_DIR' "$work/consumer-build/CMakeCache.txt")" \
    || return
  ninja -C "$work/consumer-build" || pkg_fail "the consumer does not build" || return
  out=$("$work/consumer-build/log_consumer" "$work/consumer-logs") \
    || { echo "$out"; pkg_fail "the consumer's check of its log files failed"; return; }
  echo "$out"
  # The console output: the same lines as the file.
  grep -qE '^[0-9/]{10} [0-9:]{8} \[I\] request 25 of 25 served$' <<<"$out" \
    && grep -qE '^[0-9/]{10} [0-9:]{8} \[[^]]*main\.cpp:[0-9]+ main\(\)\] \[E\] cannot read settings.json: no such file$' <<<"$out" \
    || pkg_fail "the consumer's console output lacks its lines" || return

  echo "-- cpack -G DEB"
  rm -f "$dir"/*.deb
  (cd "$dir" && cpack -G DEB) || pkg_fail "cpack -G DEB failed" || return
  deb=$(ls "$dir"/ws-server_*.deb 2>/dev/null) || pkg_fail "no ws-server package was made" || return
  dpkg-deb -c "$deb" >"$work/service.txt" && dpkg-deb -f "$deb" Depends >"$work/service-depends.txt" \
    || pkg_fail "dpkg-deb cannot read $deb" || return
  echo "$(basename "$deb"): Depends: $(cat "$work/service-depends.txt")"
  grep -qE ' \./usr/bin/ws_server$' "$work/service.txt" || pkg_fail "$deb lacks /usr/bin/ws_server" || return
  # Filled in by dpkg-shlibdeps from the libraries the executable links.
  for f in libc6 libstdc++6 libfmt9 libssl3; do
    tr ',' '\n' <"$work/service-depends.txt" | awk '{print $1}' | grep -qxF "$f" \
      || pkg_fail "$deb does not depend on $f" || return
  done
  dpkg-deb -x "$deb" "$work/service-root" || return
  "$work/service-root/usr/bin/ws_server" -h >/dev/null 2>&1
  (( $? == 2 )) || pkg_fail "the packaged ws_server -h did not end with its usage status 2" || return

  deb=$(ls "$dir"/libwstest-log-dev_*.deb 2>/dev/null) || pkg_fail "no libwstest-log-dev package was made" || return
  dpkg-deb -c "$deb" >"$work/dev.txt" || pkg_fail "dpkg-deb cannot read $deb" || return
  echo "$(basename "$deb"): Depends: $(dpkg-deb -f "$deb" Depends)"
  missing=()
  for f in "${dev_files[@]}" "${headers[@]}"; do
    grep -qE " \./usr/${f//./\\.}$" "$work/dev.txt" || missing+=("/usr/$f")
  done
  (( ${#missing[@]} == 0 )) || pkg_fail "$deb lacks ${missing[*]}" || return
  extra=$(comm -13 <(printf '%s\n' "${headers[@]}" | sort) \
    <(awk '$1 !~ /^d/ && $6 ~ /^\.\/usr\/include\// {print substr($6, 7)}' "$work/dev.txt" | sort)) \
    || return
  [[ -z $extra ]] || pkg_fail "$deb holds under /usr/include/ beside the public headers: $extra" || return
  ! grep -q 'bin/ws_server' "$work/dev.txt" || pkg_fail "$deb holds the executable too" || return
  rm -rf "$work"
  echo "package: ok"
}

stage "install dependencies" "$src/scripts/install-deps.sh" test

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
  # No optimisation: the stage checks what is installed and packaged, not its speed. With the
  # tests off, "all" is what is installed (the service and the logging library) and the
  # benchmarks, which are not.
  stage "package: build (GCC, unoptimised, with benchmarks)" \
    configure_and_build "$builds/package" all -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
      -DWSTEST_TESTS=OFF -DWSTEST_BENCH=ON -DWSTEST_FUZZ=OFF -DWSTEST_SANITIZE=
  stage "package: install, a consumer of the installed library, Debian packages" \
    package_check "$builds/package"
  passed=$((passed + 1))  # the stage is one check of its own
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

wine_prefix() {  # DIR: the Windows build tree
  "$src/scripts/wine-run.sh" "$1/wine" "$1/tests/log/log_tests.exe" --gtest_list_tests >/dev/null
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
fi

if want fuzz; then
  stage "fuzz: build (clang, libFuzzer)" \
    configure_and_build "$builds/fuzzer" fuzz/all -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DWSTEST_FUZZ=ON -DWSTEST_TESTS=OFF \
      "${unity[@]}"
  stage "fuzz: run each target ${fuzz_seconds}s, two at a time" run_fuzzers "$builds/fuzzer"
fi

finish
