#!/usr/bin/env bash
# Installs the Debian 12 packages that are missing for building and running the service
# ("run"), for the Windows cross build and its tests under Wine ("windows"), for building and
# running every test, benchmark and fuzz target on every platform ("test"), or for the
# comparison bench with its peers ("bench"). Does nothing, and never touches apt, when
# everything is installed already.
#
#   scripts/install-deps.sh run|windows|test|bench
set -euo pipefail

set_name=${1:-test}

run_packages=(
  cmake ninja-build g++
  libboost1.81-dev libssl-dev nlohmann-json3-dev libfmt-dev
)
# The Windows build: mingw-w64's GCC 12 with POSIX threads, Wine to run what it builds, and
# GoogleTest's sources (the header-only libraries come from run_packages).
windows_packages=(
  "${run_packages[@]}"
  g++-mingw-w64-x86-64-posix wine wine64 googletest
)

test_packages=(
  "${run_packages[@]}"
  "${windows_packages[@]}"
  # clang with libc++, the POSIX path beyond GCC's runtime
  libc++-14-dev libc++abi-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev
  # libFuzzer builds: clang 14 and its runtime (libclang_rt.fuzzer)
  clang libclang-rt-14-dev
  # the style stage: the layout (clang-format) and the naming check (clang-tidy), the version
  # the files were formatted with
  clang-format-14 clang-tidy-14
  # interoperability tests with clients this project did not write
  python3 python3-websockets chromium
  # the Debian packages made by CPack: dpkg-shlibdeps for their Depends, file to find executables;
  # lintian to check them; pkg-config for the library's consumer built by a plain g++ line
  dpkg-dev file lintian pkgconf
  # the library's tests run a second time in a zone with a fractional offset (Asia/Kathmandu)
  tzdata
  # the services list (/etc/services), where a listen address's port may be a service name
  netbase
  # the thread stacks of a service that does not end when the tests stop it
  gdb
  ca-certificates
)

bench_packages=(
  "${run_packages[@]}"
  libbenchmark-dev libspdlog-dev nginx wrk python3
  # the system calls a server makes per request and per connection
  strace
)
# A Node.js installed some other way serves as well.
command -v node >/dev/null || bench_packages+=(nodejs)
command -v npm >/dev/null || bench_packages+=(npm)

case $set_name in
  run) wanted=("${run_packages[@]}") ;;
  windows) wanted=("${windows_packages[@]}") ;;
  test) wanted=("${test_packages[@]}") ;;
  bench) wanted=("${bench_packages[@]}") ;;
  *) echo "usage: $0 run|windows|test|bench" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$p")
done

if (( ${#missing[@]} == 0 )); then
  echo "install-deps: all ${#wanted[@]} packages for '$set_name' are installed"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
as_root=()
if (( EUID != 0 )); then
  command -v sudo >/dev/null || { echo "install-deps: missing packages (${missing[*]}) and not root: run as root or install them" >&2; exit 1; }
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
# A new machine has empty package lists: without an update apt finds nothing (and reads a name
# holding '+' as a pattern, which then matches nothing and still succeeds).
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"

# Trust the package manager's status over its exit code.
still=()
for p in "${missing[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || still+=("$p")
done
if (( ${#still[@]} )); then
  echo "install-deps: still missing after apt-get install: ${still[*]}" >&2
  exit 1
fi
