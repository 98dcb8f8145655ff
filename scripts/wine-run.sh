#!/usr/bin/env bash
# Runs a Windows program under Wine, in the Wine prefix PREFIX (a folder of the build tree, never
# the user's home), made on first use; the Windows build's tests run through it
# (CMAKE_CROSSCOMPILING_EMULATOR in CMakePresets.json).
#   scripts/wine-run.sh PREFIX PROGRAM.exe ARGS...
set -euo pipefail
prefix=$1
shift
export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# Wine reads the program's arguments and the machine's file names through the character set of
# the Unix locale; the tests give both in UTF-8, as a user's terminal does, also where the
# locale they run under is plain C.
export LC_ALL=C.UTF-8
# Several tests may start at once: one makes the prefix, the others wait for it.
if [[ ! -f $prefix/.made ]]; then
  mkdir -p "$(dirname "$prefix")"
  exec 9>"$prefix.lock"
  flock 9
  if [[ ! -f $prefix/.made ]]; then
    wineboot --init >/dev/null 2>&1 || true
    wineserver --wait
    touch "$prefix/.made"
  fi
  exec 9>&-
fi
exec wine "$@"
