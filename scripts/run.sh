#!/usr/bin/env bash
# Installs what is missing, builds the service (Release) and runs it in the current directory
# with the given flags, e.g.  scripts/run.sh -addr 127.0.0.1:30318 -testId alice
# The service reads ./websocket-test.xml and writes ./log/websocket.log relative to the
# directory it is started from.
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${WSTEST_BUILD_DIR:-$src/build/release}

"$src/scripts/install-deps.sh" run >&2
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWSTEST_TESTS=OFF >&2
cmake --build "$build" --target ws_server -- -j"$(nproc)" >&2

exec "$build/server/soft/ws_server" "$@"
