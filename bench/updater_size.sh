#!/usr/bin/env bash
# The updater's size against its limit, for each build folder given (a Linux
# one, a Windows one): the figure each host's players download before any
# payload. Fails when an updater is over its limit or missing.
#
#   bench/updater_size.sh [BUILD_DIR...]     (default: build)
#
# Limits: 300,000 bytes on Linux (static, decoder included), 350,000 on
# Windows. The build's CMakeCache.txt says which C library it was linked
# against (musl, or glibc where musl-gcc was missing).
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
for build in "${@:-build}"; do
  libc=$(sed -n 's/^ORVEX_UPDATER_LIBC:INTERNAL=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
  if [ -f "$build/bin/orvexupd.exe" ]; then
    program=$build/bin/orvexupd.exe host=Windows limit=350000
  else
    program=$build/bin/orvexupd host=Linux limit=300000
  fi
  if [ ! -f "$program" ]; then
    echo "updater size: $program is not built" >&2
    status=1
    continue
  fi
  size=$(wc -c <"$program")
  verdict=ok
  [ "$size" -le "$limit" ] || { verdict="OVER THE LIMIT"; status=1; }
  LC_ALL=C printf 'updater size: %s (%s, %s): %d bytes of %d (%d%%) %s\n' \
    "$program" "$host" "${libc:-unknown C library}" "$size" "$limit" $((size * 100 / limit)) "$verdict"
done
exit "$status"
