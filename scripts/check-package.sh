#!/usr/bin/env bash
# The library and the service as their users take them: scripts/test.sh runs this as its
# package stage, and "zip" in its windows stage.
#
#   scripts/check-package.sh [BUILD_ROOT]      (default build/; trees in BUILD_ROOT/package-test/)
#     builds the project file by file, unoptimised, without sanitizers, once with the static
#     library (and the benchmarks, so that they keep compiling; they are not run) and once with
#     the shared one, installs each into a prefix of its own and checks:
#     - the installation against the build's list (installed-files.txt): every file there, the
#       public headers and the headers they include and nothing else under include/, no path
#       back into the source or build tree; each installed header compiles on its own, and the
#       README's C++ example compiles;
#     - a consumer of each kind, built against the install or the source tree alone and run:
#       find_package (examples/log-consumer) against the static and the shared install; plain
#       g++ with pkg-config against both, with -DDEBUG as a Makefile's debug build passes it;
#       add_subdirectory and FetchContent of the source tree (tests/package/), which must bring
#       the library alone into the parent's build;
#     - that the name of a level defined as a macro fails where the program uses it, and the
#       compiler's message names the macro;
#     - the Debian packages (cpack -G DEB): their contents against the same list, Depends,
#       a stripped ws_server that starts, and lintian with no error and no warning;
#     - that the usage text of ws_server, the README's usage block and the manual page's agree.
#   scripts/check-package.sh zip WINDOWS_BUILD_DIR
#     the Windows zip (cpack -G ZIP) holds one folder with ws_server.exe and the sample test
#     data beside it, and cmake --install puts ws_server.exe in bin/ as on Linux.
#
# WSTEST_JOBS sets the build jobs (default: the number of CPUs).
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${WSTEST_JOBS:-$(nproc)}
# Compiler messages in plain ASCII, whatever the caller's locale.
export LC_ALL=C

fail() { echo "package: $*" >&2; exit 1; }
step() { echo "-- $*"; }

# ---- the Windows zip and install layout
check_zip() {
  local dir work zip listing want
  dir=$(cd "$1" && pwd) && [[ -f $dir/CMakeCache.txt ]] || fail "$1 is not a configured build tree"
  work=$dir/zip-check
  rm -rf "$work" && mkdir -p "$work"
  step "cpack -G ZIP in $dir"
  rm -f "$dir"/ws_server-*-win64.zip
  (cd "$dir" && cpack -G ZIP) || fail "cpack -G ZIP failed"
  zip=$(ls "$dir"/ws_server-*-win64.zip 2>/dev/null) || fail "no ws_server-*-win64.zip was made"
  listing=$(cd "$work" && cmake -E tar tf "$zip" | grep -v '/$' | sort) || fail "cannot read $zip"
  want=$(printf "ws_server-$(version_of "$dir")-win64/%s\n" \
    LICENSE README.md try.html websocket-test.xml ws_server.exe | sort)
  echo "$listing"
  [[ $listing == "$want" ]] || fail "$zip holds, beside the exe, not just its sample data:
$(diff <(echo "$want") <(echo "$listing"))"
  step "cmake --install $dir"
  cmake --install "$dir" --prefix "$work/prefix" >/dev/null || fail "cmake --install failed"
  [[ -f $work/prefix/bin/ws_server.exe ]] || fail "cmake --install put no bin/ws_server.exe"
  [[ ! -e $work/prefix/ws_server.exe ]] || fail "cmake --install put ws_server.exe at the top too"
  check_manifest "$dir" "$work/prefix"
  rm -rf "$work"
  echo "package: the zip and the Windows install are as they should be"
}

version_of() {  # DIR: the project version of a build tree
  sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt"
}

# ---- the installation
# headers_of DIR [KIND...]: the headers of DIR/installed-files.txt of those kinds (default:
# header, the public ones, and included, what only they include).
headers_of() {
  local dir=$1
  shift
  awk -v kinds=" ${*:-header included} " 'index(kinds, " " $2 " ") {print $3}' "$dir/installed-files.txt"
}

# check_manifest DIR PREFIX: every file of DIR/installed-files.txt is under PREFIX, and
# include/ holds its headers and nothing else.
check_manifest() {
  local dir=$1 prefix=$2 component kind path extra
  [[ -s $dir/installed-files.txt ]] || fail "$dir/installed-files.txt lists nothing"
  while read -r component kind path; do
    [[ -f $prefix/$path ]] || fail "the install into $prefix lacks $path ($component)"
  done <"$dir/installed-files.txt"
  extra=$(comm -13 <(headers_of "$dir" | sort) <(cd "$prefix" && find include ! -type d | sort))
  [[ -z $extra ]] || fail "installed under include/ beside the public headers and theirs: $extra"
}

# check_included DIR PREFIX: the headers installed beside the public ones are exactly those that
# the public ones include, as the compiler finds them in PREFIX.
check_included() {
  local dir=$1 prefix=$2 h want got
  want=$(for h in $(headers_of "$dir" header); do
    printf '#include <%s>\n' "${h#include/}" |
      g++ -std=c++20 -MM -x c++ -I"$prefix/include" - | tr ' \\' '\n\n' |
      sed -n "s|^$prefix/||p"
  done | sort -u)
  got=$(headers_of "$dir" | sort)
  [[ $want == "$got" ]] || fail "the installed headers are not those the public ones include:
$(diff <(echo "$want") <(echo "$got"))"
}

# check_install DIR PREFIX: DIR built; installs it into PREFIX and checks what is there.
check_install() {
  local dir=$1 prefix=$2 h f
  step "cmake --install $dir into $prefix"
  rm -rf "$prefix"
  cmake --install "$dir" --prefix "$prefix" >/dev/null || fail "cmake --install $dir failed"
  check_manifest "$dir" "$prefix"
  # The installed packages must not point back into the source or build tree (the prefix itself,
  # which the pkg-config file names, lies in the build tree here).
  for f in "$prefix"/lib/*/cmake/wstest/* "$prefix"/lib/*/pkgconfig/*; do
    ! sed "s|$prefix||g" "$f" | grep -qF -e "$src" -e "$dir" ||
      fail "the installed $f names the source or build tree"
  done
  step "the installed headers are the public ones and what they include, each compiling on its own"
  check_included "$dir" "$prefix"
  for h in $(headers_of "$dir"); do
    printf '#include <%s>\n' "${h#include/}" |
      g++ -std=c++20 -fsyntax-only -x c++ -I"$prefix/include" - ||
      fail "installed header $h does not compile on its own"
  done
}

# ---- consumers
# run_consumer EXE LOGDIR [ENV...]: runs a build of examples/log-consumer and checks its output.
run_consumer() {
  local exe=$1 logs=$2 out
  shift 2
  rm -rf "$logs"
  out=$(env "$@" "$exe" "$logs") || { echo "$out"; fail "$exe: its check of its log files failed"; }
  echo "$out" | tail -n 1
  # The console output: the same lines as the file.
  grep -qE '^[0-9/]{10} [0-9:]{8} \[I\] request 25 of 25 served$' <<<"$out" &&
    grep -qE '^[0-9/]{10} [0-9:]{8} \[[^]]*main\.cpp:[0-9]+ main\(\)\] \[E\] cannot read settings.json: no such file$' <<<"$out" ||
    fail "$exe: the console output lacks its lines"
}

# links_shared EXE: whether EXE needs the shared library.
links_shared() {
  readelf -d "$1" | grep -qE 'NEEDED.*\[libwstest_log\.so\.[0-9]+\]'
}

# find_package_consumer PREFIX WORK SHARED(0|1): examples/log-consumer, a copy, so that nothing
# but the prefix can lend it headers or targets.
find_package_consumer() {
  local prefix=$1 work=$2 shared=$3
  step "find_package: examples/log-consumer against $prefix alone"
  rm -rf "$work" && mkdir -p "$work"
  cp -r "$src/examples/log-consumer" "$work/src"
  cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF >"$work/configure.log" ||
    { cat "$work/configure.log"; fail "the consumer does not configure"; }
  grep -qxF "wstest_DIR:PATH=$(echo "$prefix"/lib/*/cmake/wstest)" "$work/build/CMakeCache.txt" ||
    fail "the consumer found wstest elsewhere: $(grep '^wstest_DIR' "$work/build/CMakeCache.txt")"
  ninja -C "$work/build" >/dev/null || fail "the consumer does not build against $prefix"
  # Only the prefix's include/ on the path: <log/log.hpp> must not find the library's header.
  ! ninja -C "$work/build" -t commands log_consumer | grep -F main.cpp | grep -qF "$prefix/include/wstest" ||
    fail "the installed package puts $prefix/include/wstest on its users' include path"
  if (( shared )); then
    links_shared "$work/build/log_consumer" || fail "the consumer of $prefix does not link the shared library"
  else
    ! links_shared "$work/build/log_consumer" || fail "the consumer of $prefix links a shared library"
  fi
  run_consumer "$work/build/log_consumer" "$work/logs"
}

# pkg_config_consumer PREFIX WORK SHARED(0|1): the same program built by a plain g++ line, the
# way a Makefile does, with -DDEBUG as its debug build passes it and no -std of its own.
pkg_config_consumer() {
  local prefix=$1 work=$2 shared=$3 pcdir flags
  pcdir=$(echo "$prefix"/lib/*/pkgconfig)
  step "pkg-config: g++ -DDEBUG main.cpp \$(pkg-config --cflags --libs wstest-log), against $prefix"
  rm -rf "$work" && mkdir -p "$work"
  flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs wstest-log) || fail "pkg-config does not find wstest-log in $pcdir"
  echo "   pkg-config: $flags"
  # shellcheck disable=SC2086  # the flags are words
  g++ -DDEBUG -o "$work/log_consumer" "$src/examples/log-consumer/main.cpp" $flags ||
    fail "the consumer does not build with the flags of pkg-config"
  if (( shared )); then
    links_shared "$work/log_consumer" || fail "the pkg-config consumer does not link the shared library"
    run_consumer "$work/log_consumer" "$work/logs" LD_LIBRARY_PATH="$(dirname "$pcdir")"
  else
    ! links_shared "$work/log_consumer" || fail "the pkg-config consumer links a shared library"
    run_consumer "$work/log_consumer" "$work/logs"
  fi
}

# macro_level_check PREFIX WORK: a program that defines macros named like every level includes
# the headers and logs through every function; a use of the name log::DEBUG is what fails where
# DEBUG is a macro, and the message names the macro.
macro_level_check() {
  local prefix=$1 work=$2 out
  local macros=(-DTRACE=0 -DDEBUG -DINFO=2 -DWARN -DERROR=0 -DCRITICAL -DFATAL)
  step "macros named like the levels: the headers compile, a use of such a name fails naming it"
  mkdir -p "$work"
  cat >"$work/all.cpp" <<'EOF'
#include <wstest/log/console.hpp>
#include <wstest/log/file.hpp>
#include <wstest/log/log.hpp>
namespace wl = wstest::log;
int main() {
  wl::NewLogger(0, wl::ConsoleWriterOptions{});
  wl::Info("a {}", 1);
  wl::ErrorExt("b {}", 2);
  wl::Error(2, "c");
  wl::makeLogger(0)->Error(2, "d {}", 3);
  wl::Fatal(4, "e {}", 4);
}
EOF
  g++ -std=c++20 -fsyntax-only "${macros[@]}" -I"$prefix/include" "$work/all.cpp" ||
    fail "the headers do not compile with ${macros[*]}"
  printf '#include <wstest/log/file.hpp>\nint level() { return wstest::log::DEBUG; }\n' >"$work/use.cpp"
  if out=$(g++ -std=c++20 -DDEBUG -fsyntax-only -I"$prefix/include" "$work/use.cpp" 2>&1); then
    fail "log::DEBUG compiled although DEBUG is a macro"
  fi
  grep -q "in expansion of macro 'DEBUG'" <<<"$out" || { echo "$out"; fail "the message does not name the macro DEBUG"; }
}

# subproject_consumer KIND WORK CMAKE-ARGS...: tests/package/KIND, a project that takes the
# source tree in; it must get the library and nothing else.
subproject_consumer() {
  local kind=$1 work=$2 cmd
  shift 2
  step "$kind: tests/package/$kind takes the source tree in, with -DDEBUG in its flags"
  rm -rf "$work"
  # -DDEBUG as a parent's debug flags pass it: they reach the library's sources too.
  cmake -S "$src/tests/package/$kind" -B "$work" -G Ninja -DCMAKE_CXX_FLAGS=-DDEBUG \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
    "$@" >"$work.configure.log" 2>&1 || { cat "$work.configure.log"; fail "$kind: the parent does not configure"; }
  ninja -C "$work" -j"$jobs" >/dev/null || fail "$kind: the parent does not build"
  run_consumer "$work/log_consumer" "$work/logs"
  # Nothing forced on the parent: its build type, tests, other targets, install rules, packages.
  grep -qx 'CMAKE_BUILD_TYPE:STRING=' "$work/CMakeCache.txt" ||
    fail "$kind: the parent's build type was set: $(grep '^CMAKE_BUILD_TYPE' "$work/CMakeCache.txt")"
  ! grep -q '^BUILD_SHARED_LIBS:' "$work/CMakeCache.txt" || fail "$kind: BUILD_SHARED_LIBS was set in the parent's cache"
  [[ -z $(find "$work" -name CTestTestfile.cmake -print -quit) ]] || fail "$kind: tests came into the parent's build"
  [[ ! -e $work/CPackConfig.cmake ]] || fail "$kind: CPack rules came into the parent's build"
  ! ninja -C "$work" -t targets all | grep -qE '^(ws_server|logger_bench|log_tests)[.:]' ||
    fail "$kind: targets beside the library came into the parent's build"
  cmake --install "$work" --prefix "$work/prefix" >/dev/null
  [[ ! -e $work/prefix ]] || fail "$kind: install rules came into the parent's build: $(find "$work/prefix" ! -type d)"
  # The parent's include path: the build tree's public headers, not the source tree's root.
  cmd=$(ninja -C "$work" -t commands log_consumer | grep -F 'main.cpp' | head -n 1)
  [[ $cmd != *"-I$src "* && $cmd != *"-isystem $src "* ]] ||
    fail "$kind: the source tree is on the parent's include path: $cmd"
}

# ---- the Debian packages
check_debs() {
  local dir=$1 work=$2 deb component kind path f lint rc
  step "cpack -G DEB"
  rm -f "$dir"/*.deb
  (cd "$dir" && cpack -G DEB) || fail "cpack -G DEB failed"
  mkdir -p "$work"
  for component in service dev; do
    case $component in
      service) deb=$(ls "$dir"/ws-server_*.deb 2>/dev/null) || fail "no ws-server package was made" ;;
      dev) deb=$(ls "$dir"/libwstest-log-dev_*.deb 2>/dev/null) || fail "no libwstest-log-dev package was made" ;;
    esac
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print substr($6, 3)}' | sort >"$work/$component.txt" ||
      fail "dpkg-deb cannot read $deb"
    echo "$(basename "$deb"): Depends: $(dpkg-deb -f "$deb" Depends)"
    # The component's files of the list, and no others, below /usr.
    awk -v c="$component" '$1 == c {print "usr/" $3}' "$dir/installed-files.txt" | sort >"$work/$component.want"
    diff <(grep -v '^usr/lib/.*/cmake/wstest/wstestTargets-.*\.cmake$' "$work/$component.txt") "$work/$component.want" ||
      fail "$deb does not hold what the install does (< in the package only, > missing)"
  done
  deb=$(ls "$dir"/ws-server_*.deb)
  # Filled in by dpkg-shlibdeps from the libraries the executable links.
  for f in libc6 libstdc++6 libfmt9 libssl3; do
    dpkg-deb -f "$deb" Depends | tr ',' '\n' | awk '{print $1}' | grep -qxF "$f" ||
      fail "$deb does not depend on $f"
  done
  dpkg-deb -x "$deb" "$work/service-root"
  file "$work/service-root/usr/bin/ws_server" | grep -q ', stripped' || fail "the packaged ws_server is not stripped"
  rc=0
  "$work/service-root/usr/bin/ws_server" -h >/dev/null 2>&1 || rc=$?
  (( rc == 2 )) || fail "the packaged ws_server -h ended with status $rc, not its usage status 2"
  step "lintian: no error, no warning"
  for deb in "$dir"/ws-server_*.deb "$dir"/libwstest-log-dev_*.deb; do
    # (Root is warned about running lintian; the packages are only read.)
    lint=$(lintian --fail-on error,warning "$deb" 2>&1) && rc=0 || rc=$?
    lint=$(grep -v 'running with root privileges is not recommended' <<<"$lint" || true)
    echo "   $(basename "$deb"): ${lint:-clean}"
    (( rc == 0 )) || fail "lintian finds errors or warnings in $deb"
  done
}

# ---- the usage text, three times
check_usage() {
  local exe=$1 work=$2 program readme manual flag
  step "the usage of ws_server, the README's usage block and the manual page's agree"
  mkdir -p "$work"
  program=$( (exec -a ws_server "$exe" -h) 2>&1 || true)
  readme=$(awk '/^## Running the service/ {on = 1} on && /^```text$/ {take = 1; next}
                take && /^```$/ {exit} take' "$src/README.md")
  # The manual page's first example block under OPTIONS, its escapes read.
  manual=$(awk '/^\.SH OPTIONS/ {on = 1; next} on && /^\.SH/ {exit}
                on && /^\.EX/ {take = 1; next} take && /^\.EE/ {exit} take' "$src/packaging/ws_server.1" |
    sed -e 's/\\-/-/g' -e 's/\\e/\\/g')
  [[ $program == Usage\ of\ ws_server:* ]] || fail "ws_server -h printed no usage text: $program"
  [[ $readme == "$program" ]] || fail "README.md's usage block is not the program's usage text:
$(diff <(echo "$program") <(echo "$readme"))"
  [[ $manual == "$program" ]] || fail "packaging/ws_server.1's usage block is not the program's usage text:
$(diff <(echo "$program") <(echo "$manual"))"
  # Each flag of the usage text has its paragraph (.TP, then the flag) in the manual page.
  for flag in $(grep -oE '^  -[A-Za-z]+' <<<"$program"); do
    awk 'tagged {print} {tagged = ($0 == ".TP")}' "$src/packaging/ws_server.1" |
      grep -qE "^\.BI? \\\\-${flag#-}( |$)" ||
      fail "packaging/ws_server.1 has no paragraph for $flag"
  done
}

build() {  # DIR TARGET CMAKE-ARGS...
  local dir=$1 target=$2
  shift 2
  cmake -S "$src" -B "$dir" -G Ninja "$@" >/dev/null || fail "cmake -S $src -B $dir failed"
  ninja -C "$dir" -j"$jobs" "$target" || fail "the build in $dir failed"
}

if [[ ${1:-} == zip ]]; then
  check_zip "${2:?usage: check-package.sh zip WINDOWS_BUILD_DIR}"
  exit 0
fi

root=$(mkdir -p "${1:-$src/build}" && cd "${1:-$src/build}" && pwd)/package-test
static=$root/static shared=$root/shared work=$root/check
# No optimisation: this checks what is installed and packaged, not its speed. With the tests
# off, "all" is what is installed (the service and the logging library) and the benchmarks.
common=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DWSTEST_TESTS=OFF -DWSTEST_FUZZ=OFF
        -DWSTEST_SANITIZE= -DCMAKE_UNITY_BUILD=OFF)
step "build: the static library, the service and the benchmarks ($static)"
build "$static" all "${common[@]}" -DBUILD_SHARED_LIBS=OFF -DWSTEST_BENCH=ON
step "build: the shared library ($shared)"
build "$shared" all "${common[@]}" -DBUILD_SHARED_LIBS=ON -DWSTEST_BENCH=OFF -DWSTEST_SERVICE=OFF
rm -rf "$work" && mkdir -p "$work"

check_install "$static" "$work/prefix-static"
check_install "$shared" "$work/prefix-shared"
step "the README's C++ example compiles against the prefix"
awk '/^```cpp$/ {on = 1; next} /^```$/ {on = 0} on' "$src/README.md" >"$work/readme_example.cpp"
[[ -s $work/readme_example.cpp ]] || fail "README.md has no \`\`\`cpp example"
g++ -std=c++20 -fsyntax-only -I"$work/prefix-static/include" "$work/readme_example.cpp" ||
  fail "the README's C++ example does not compile"

find_package_consumer "$work/prefix-static" "$work/find-package-static" 0
find_package_consumer "$work/prefix-shared" "$work/find-package-shared" 1
pkg_config_consumer "$work/prefix-static" "$work/pkg-config-static" 0
pkg_config_consumer "$work/prefix-shared" "$work/pkg-config-shared" 1
macro_level_check "$work/prefix-static" "$work/macro"
subproject_consumer subdirectory "$work/subdirectory" -DWSTEST_SOURCE_DIR="$src"
subproject_consumer fetchcontent "$work/fetchcontent" -DFETCHCONTENT_SOURCE_DIR_WSTEST="$src" \
  -DFETCHCONTENT_TRY_FIND_PACKAGE_MODE=NEVER

check_debs "$static" "$work/debs"
check_usage "$static/server/soft/ws_server" "$work/usage"
rm -rf "$work"
echo "package: ok"
