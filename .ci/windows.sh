#!/usr/bin/env bash
# CI: the Windows build. Cross-compiles both programs and the test suite with
# mingw-w64 (preset "windows", build-windows/), runs the suite under Wine,
# then checks that a patch built on Linux from the Windows stub updates the
# demo installation to the same bytes as the Linux patch does.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

echo "== windows: tools =="
need=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
command -v wine >/dev/null || need+=(wine wine64)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
command -v groff >/dev/null || need+=(groff-base)  # the manuals as text for the zip
command -v Xvfb >/dev/null || need+=(xvfb)  # a display for the run started with start
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

# Wine in a prefix of this build's own, quiet, with one persistent server
# for the whole run: without it every program waits about 3 s for Wine's
# helpers to start and stop.
export WINEPREFIX=$root/build-windows/wineprefix
export WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
stop_wine() { wineserver -k 2>/dev/null || true; }
stop_wine  # a server of this prefix left from an earlier run
trap stop_wine EXIT
wineserver -p
[ -d "$WINEPREFIX/drive_c" ] || wineboot -i >/dev/null 2>&1
wine cmd /c exit >/dev/null 2>&1 || true  # warm up

echo "== windows: build =="
cmake --preset windows -DORVEX_WERROR=ON
# The build lists the test cases by running the test program under Wine;
# Wine on a busy machine now and then fails to start a program, so a failed
# build is tried once more (a real failure fails again).
cmake --build --preset windows -j"$(nproc)" || cmake --build --preset windows -j"$(nproc)"
ls -l build-windows/bin/orvexupd.exe build-windows/bin/patchtool.exe
bench/updater_size.sh build-windows

echo "== windows: tests under Wine =="
# The preset has the fault and crash sweeps take every 37th point: each
# point is a Wine process.
start=$(date +%s)
ctest --preset windows -j"$(nproc)"
echo "windows suite: $(( $(date +%s) - start )) s"

echo "== windows: a Linux-built patch on the Windows stub =="
# The Linux tool builds both patches from one demo: the payload is the same
# whatever the stub.
cmake -S . -B build-win-host -DCMAKE_BUILD_TYPE=Release -DORVEX_TESTS=OFF >/dev/null
cmake --build build-win-host -j"$(nproc)" --target orvexupd patchtool >/dev/null
work=$root/build-windows/cross-check
rm -rf "$work"
mkdir -p "$work"
build-win-host/bin/patchtool demo "$work/demo" >/dev/null
build-win-host/bin/patchtool build --stub build-windows/bin/orvexupd.exe --old "$work/demo/old" \
  --new "$work/demo/new" --manifest "$work/demo/manifest" -o "$work/orvex110.exe" >/dev/null
# The Windows tool, given the same stub, builds the same file.
wine build-windows/bin/patchtool.exe build --stub build-windows/bin/orvexupd.exe --old "$work/demo/old" \
  --new "$work/demo/new" --manifest "$work/demo/manifest" -o "$work/orvex110-by-windows.exe" >/dev/null
cmp "$work/orvex110.exe" "$work/orvex110-by-windows.exe"

# Both programs and the patch carry their version information (resource
# type 16) and their application manifest (type 24), as objdump reads them;
# the unit tests read what the resources hold.
for exe in build-windows/bin/orvexupd.exe build-windows/bin/patchtool.exe "$work/orvex110.exe"; do
  resources=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n '/The .rsrc Resource Directory section/,$p')
  grep -q 'Entry: ID: 0x000010' <<<"$resources" || { echo "$exe: no version information"; exit 1; }
  grep -q 'Entry: ID: 0x000018' <<<"$resources" || { echo "$exe: no application manifest"; exit 1; }
done
echo "resources: version information and manifest in both programs and the patch"

# What the stream says, as Linux would write it: LF line ends, code page 437
# as UTF-8, the free bytes and the patch's path left out.
as_text() {
  sed 's/\r$//' "$1" | iconv -f CP437 -t UTF-8 |
    sed -E 's/^(   - [A-Z]: )[0-9]+ bytes /\1N bytes /; s/^(You can now delete the patch file ).*/\1PATCH/'
}

cp -r "$work/demo/old" "$work/linux"
(cd "$work/linux" && echo y | ../demo/orvex110 >../linux.out)
sed -E 's/^(   - [A-Z]: )[0-9]+ bytes /\1N bytes /; s/^(You can now delete the patch file ).*/\1PATCH/' \
  "$work/linux.out" >"$work/linux.txt"

# On drive Z: (Wine's view of /) and on C: (inside the prefix): the drive
# line names the drive the game is on.
c_game=$WINEPREFIX/drive_c/orvex-cross-check
rm -rf "$c_game"
for place in "Z:$work/windows-z" "C:$c_game"; do
  drive=${place%%:*}
  dir=${place#*:}
  cp -r "$work/demo/old" "$dir"
  status=0
  (cd "$dir" && echo y | wine "$work/orvex110.exe" >"$dir.out") || status=$?
  [ "$status" -eq 0 ] || { echo "the Windows patch ended with status $status on $drive:"; cat "$dir.out"; exit 1; }
  diff -r "$work/linux" "$dir"
  diff -r "$work/demo/new" "$dir"
  grep -q $'\r$' "$dir.out" || { echo "no CR LF line ends in the Windows transcript"; exit 1; }
  grep -q "^   - $drive: [0-9]* bytes -> OK!"$'\r$' "$dir.out" || { echo "the drive line does not name $drive:"; exit 1; }
  as_text "$dir.out" | sed -E "s/^   - $drive: N bytes /   - C: N bytes /" >"$dir.txt"
  diff "$work/linux.txt" "$dir.txt"
  echo "drive $drive: updated to the same bytes as the Linux patch, same transcript"
done
rm -rf "$c_game" "$c_game.out" "$c_game.txt"

echo "== windows: the updater in a console =="
# Wine gives a program started on a terminal a console of its own, drawn on
# that terminal: the banner goes into the console's cells and colours, the
# key is read from the console, and Ctrl-C at the prompt declines.
if command -v tmux >/dev/null; then
  game=$work/console
  rm -rf "$game"
  cp -r "$work/demo/old" "$game"
  printf '#!/bin/bash\ncd "%s" && wine "%s"\necho "STATUS=$?"\nsleep 60\n' "$game" "$work/orvex110.exe" >"$work/console.sh"
  chmod +x "$work/console.sh"
  socket=orvex-windows-ci-$$
  pane() { tmux -L "$socket" capture-pane -p "$@" 2>/dev/null; }
  tmux -L "$socket" new-session -d -x 80 -y 25 "$work/console.sh"
  for _ in $(seq 100); do pane | grep -q 'Do you wish to continue' && break; sleep 0.2; done
  pane >"$work/console.screen"
  pane -e >"$work/console.colours"
  tmux -L "$socket" send-keys C-c
  # Started on a terminal, Wine gives the patch a console of its own, as a
  # double-click does: it is the console's only process, so the window
  # stays for a key after the last line.
  for _ in $(seq 100); do pane | grep -q 'Press any key to close this window.' && break; sleep 0.2; done
  pane >"$work/console.waiting"
  tmux -L "$socket" send-keys x
  for _ in $(seq 100); do pane | grep -q 'STATUS=' && break; sleep 0.2; done
  pane >"$work/console.after"
  tmux -L "$socket" kill-server 2>/dev/null || true
  fail() { echo "console: $1"; cat "$work/console.screen"; exit 1; }
  repeat() { for _ in $(seq "$2"); do printf '%s' "$1"; done; }
  [ "$(sed -n 1p "$work/console.screen")" = "█$(repeat ▀ 78)█" ] || fail "no top edge on row 0"
  [ "$(sed -n 2p "$work/console.screen")" = "█    $(repeat ═ 70)    █" ] || fail "no rule on row 1"
  sed -n 3p "$work/console.screen" | grep -q '^█         Orvex: Umbrafall v1.00.S to v1.10.S  (Shareware) Patch *█$' ||
    fail "no title on row 2"
  [ "$(sed -n 6p "$work/console.screen")" = "█$(repeat ▄ 78)█" ] || fail "no bottom edge on row 5"
  sed -n 10p "$work/console.screen" | grep -q '^Do you wish to continue? \[y/N\]' || fail "the prompt is not on row 9"
  # The frame dark grey on light grey, the title red.
  sed -n 1p "$work/console.colours" | grep -q $'\e\\[90m\e\\[47m█' || fail "the frame is not dark grey on light grey"
  sed -n 3p "$work/console.colours" | grep -q $'\e\\[31m *Orvex' || fail "the title is not red"
  grep -q '^STATUS=1$' "$work/console.after" || fail "Ctrl-C at the prompt did not decline"
  grep -q 'STATUS=' "$work/console.waiting" && fail "the window did not wait for a key"
  grep -A1 '^$' "$work/console.waiting" | grep -q '^Press any key to close this window\.' ||
    fail "no blank line and key prompt at the end"
  diff -r "$work/demo/old" "$game"
  echo "console: the banner in the console's cells and colours; Ctrl-C at the prompt declines; the window waits for a key"

  # The whole update in a console of its own, and from cmd, which shares
  # its console: only the first waits, whatever the outcome.
  for how in own cmd; do
    rm -rf "$game"
    cp -r "$work/demo/old" "$game"
    if [ $how = own ]; then
      launch="wine \"$work/orvex110.exe\""
    else
      launch="wine cmd /c \"Z:$work/orvex110.exe\""
    fi
    printf '#!/bin/bash\ncd "%s" && %s\necho "STATUS=$?"\nsleep 60\n' "$game" "$launch" >"$work/console.sh"
    tmux -L "$socket" new-session -d -x 80 -y 25 "$work/console.sh"
    for _ in $(seq 100); do pane | grep -q 'Do you wish to continue' && break; sleep 0.2; done
    tmux -L "$socket" send-keys y
    for _ in $(seq 150); do pane | grep -q -E 'STATUS=|Press any key' && break; sleep 0.2; done
    sleep 0.5
    pane >"$work/console.$how"
    if [ $how = own ]; then
      grep -q 'Press any key to close this window.' "$work/console.$how" || fail "a run in its own console did not wait"
      grep -q 'STATUS=' "$work/console.$how" && fail "a run in its own console ended before the key"
      tmux -L "$socket" send-keys Enter
      for _ in $(seq 100); do pane | grep -q 'STATUS=' && break; sleep 0.2; done
      pane >"$work/console.$how"
    else
      grep -q 'Press any key' "$work/console.$how" && fail "a run from cmd waited for a key"
    fi
    grep -q 'Enjoy the new version!' "$work/console.$how" || fail "the $how run did not complete"
    grep -q '^STATUS=0$' "$work/console.$how" || fail "the $how run did not end with status 0"
    tmux -L "$socket" kill-server 2>/dev/null || true
    diff -r "$work/demo/new" "$game"
  done
  echo "console: a run in a console of its own waits for a key at the end; one from cmd does not"

  # The tool's own lines in a console: a name outside ASCII shows as its
  # characters (the tool writes wide characters to a console), not as the
  # code page's glyphs of its UTF-8 bytes ("Spiele ├£mbrafall").
  named="$work/Spiele Ümbrafall €"
  mkdir -p "$named"
  printf '#!/bin/bash\nexport LANG=C.UTF-8\nwine "%s" info "Z:%s/missing"\necho "STATUS=$?"\nsleep 60\n' \
    "$root/build-windows/bin/patchtool.exe" "$named" >"$work/console.sh"
  tmux -L "$socket" new-session -d -x 200 -y 25 "$work/console.sh"
  for _ in $(seq 100); do pane | grep -q 'STATUS=' && break; sleep 0.2; done
  pane >"$work/console.tool"
  tmux -L "$socket" kill-server 2>/dev/null || true
  grep -qF "patchtool: Z:$named/missing: cannot open for reading" "$work/console.tool" ||
    { echo "console: the tool's line does not show the name as text"; cat "$work/console.tool"; exit 1; }
  echo "console: the tool's lines show names outside ASCII as text"
else
  echo "tmux is not installed: the console check is left out"
fi

echo "== windows: a run started with start =="
# `start` gives the patch a console window of its own, as a double-click
# does. Wine makes that console only with a display (without one it is
# windowless: nothing drawn, no key reaches it), so the run gets a virtual
# one. console_driver is the player: it joins the window's console, reads
# its cells and types the key, and leaves at once.
if command -v Xvfb >/dev/null; then
  game=$work/started
  rm -rf "$game" "$work/started.status" "$work/started.display"
  cp -r "$work/demo/old" "$game"
  Xvfb -displayfd 3 -screen 0 1024x768x24 3>"$work/started.display" >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do [ -s "$work/started.display" ] && break; sleep 0.1; done
  display=:$(cat "$work/started.display")
  driver=$root/build-windows/bin/console_driver.exe
  started_fail() { kill "$xvfb" 2>/dev/null || true; echo "start: $1"; cat "$work/started.screen" 2>/dev/null; exit 1; }
  (cd "$game" && DISPLAY=$display timeout 300 wine cmd /c start /wait "Z:$work/orvex110.exe" </dev/null >/dev/null 2>&1
   echo $? >"$work/started.status") &
  DISPLAY=$display wine "$driver" orvex110.exe "Do you wish to continue? [y/N]" y || started_fail "no prompt in the window"
  # The key that closes the window is typed once the update has written the
  # folder (its lock stays until the end) and printed its last lines: while
  # the driver is joined, the console has two processes and the patch would
  # not wait.
  for _ in $(seq 300); do diff -rq -x '~orvexupd-lock~' "$work/demo/new" "$game" >/dev/null 2>&1 && break; sleep 0.2; done
  sleep 1
  DISPLAY=$display wine "$driver" orvex110.exe "Press any key to close this window." x "Z:$work/started.screen" ||
    started_fail "the window did not wait for a key"
  for _ in $(seq 300); do [ -s "$work/started.status" ] && break; sleep 0.2; done
  # The tool in such a window, on a name beyond U+FFFF too: its cells hold
  # the characters (a surrogate pair in two cells), not the code page's
  # glyphs of the UTF-8 bytes. `pause` keeps the window for the driver.
  named=$(mktemp -d "/tmp/orvex-Ü😀.XXXX")
  LANG=C.UTF-8 DISPLAY=$display wine start /wait cmd /c \
    "$(winepath -w "$root/build-windows/bin/patchtool.exe") info Z:$named/missing & pause" </dev/null >/dev/null 2>&1 &
  DISPLAY=$display wine "$driver" cmd.exe "Press any key" x "Z:$work/started.tool" ||
    started_fail "the tool's window did not stay"
  rmdir "$named"
  grep -qF "patchtool: Z:$named/missing: cannot open for reading" "$work/started.tool" ||
    { cat "$work/started.tool"; started_fail "the tool's line does not show the name as text"; }
  kill "$xvfb" 2>/dev/null || true
  [ "$(cat "$work/started.status" 2>/dev/null)" = 0 ] || started_fail "start /wait did not end with status 0"
  grep -A2 '^Enjoy the new version!$' "$work/started.screen" | tr '\n' '|' | grep -q '^Enjoy the new version!||Press any key to close this window\.|' ||
    started_fail "no blank line and key prompt after the last line"
  diff -r "$work/demo/new" "$game"
  echo "start: the patch in a window of its own updates the game, then waits for a key; start /wait gives its status;"
  echo "start: the tool's lines in a window show a name beyond U+FFFF as text"
else
  echo "Xvfb is not installed: the run started with start is left out"
fi
