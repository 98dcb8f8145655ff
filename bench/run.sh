#!/usr/bin/env bash
# Comparison bench of ws_server against nginx, a Node.js peer and a Boost.Beast peer doing the same
# job: installs what is missing (Debian packages, the Node.js peer's npm packages), builds
# ws_server (Release), the ws_load client, http_floor and the Beast peer, runs the measures and
# prints one markdown table, then which system calls each server made and any long run's series
# (progress goes to stderr).
#
#   bench/run.sh                          # every measure, 3 rounds, default durations
#   bench/run.sh --rounds 1 --seconds 5 --idle-connections 2000
#   bench/run.sh --measures http,idle --servers ws_server,node
#   bench/run.sh --servers ws_server,beast      # the service beside the C++ peer alone
#   bench/run.sh --measures calls --server-cpus 2   # system calls, servers sized as on 2 CPUs
#   bench/run.sh --measures longrun --servers ws_server   # 10 minutes of mixed load, sampled
#   bench/run.sh --ws-server /path/to/other/ws_server   # compare another build; not rebuilt
#
# Options are those of the bench's Python package, bench/wsbench/ (`bench/run.sh --help`). Build
# tree: $WSTEST_BUILD_DIR, default build/release (configured with -DWSTEST_BENCH=ON); build jobs:
# $WSTEST_JOBS, default 2.
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${WSTEST_BUILD_DIR:-$src/build/release}
node_dir=$src/bench/peers/node

# Debian's python3, where python3-matplotlib is found for the plots.
bench() {
  PYTHONPATH=$src/bench${PYTHONPATH:+:$PYTHONPATH} exec /usr/bin/python3 -m wsbench "$@"
}

own_server=
for arg in "$@"; do
  case $arg in
    --ws-server|--ws-server=*) own_server=1 ;;
    -h|--help) bench --help ;;
  esac
done

# Build dependencies of the service and what the bench itself runs.
"$src/scripts/install-deps.sh" bench >&2

# The peer's packages exactly as locked; again only when the lock changed.
if [[ ! -f $node_dir/node_modules/.package-lock.json ||
      $node_dir/package-lock.json -nt $node_dir/node_modules/.package-lock.json ]]; then
  (cd "$node_dir" && npm ci --no-audit --no-fund >&2)
fi

targets=(ws_load http_floor beast_peer)
[[ -n $own_server ]] || targets+=(ws_server)
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWSTEST_TESTS=OFF \
  -DWSTEST_BENCH=ON >&2
# Two jobs: the machine is shared, and others build on it too.
ninja -C "$build" -j "${WSTEST_JOBS:-2}" "${targets[@]}" >&2

server_args=()
[[ -n $own_server ]] || server_args=(--ws-server "$build/server/soft/ws_server")
bench "${server_args[@]}" --ws-load "$build/bench/ws_load" --node-dir "$node_dir" "$@"
