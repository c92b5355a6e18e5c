#!/usr/bin/env bash
# CI: the packages. Builds the Debian package and the tar.gz with CPack in
# build-pkg/, unpacks each into a scratch folder and runs what it installed
# from there: `patchtool --version`, the demo, and the demo's patch over a
# copy of the old installation, which must then equal the new one. With
# the mingw-w64 cross compiler present it also builds the Windows zip in
# build-pkg-windows/ and checks what it holds. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-pkg

version=$(sed -n 's/^project(orvexupd VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package: no project version in CMakeLists.txt" >&2; exit 1; }

echo "== package: build and cpack in $build =="
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVEX_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/orvexupd_*.deb "$build"/orvexupd-*.tar.gz
(cd "$build" && cpack)

deb=$build/orvexupd_${version}_$(dpkg --print-architecture).deb
tgz=$build/orvexupd-${version}-Linux.tar.gz
for f in "$deb" "$tgz"; do
  [ -f "$f" ] || { echo "package: $f was not made" >&2; exit 1; }
done
ls -l "$deb" "$tgz"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Runs the programs installed in the folder $1 (holding bin/patchtool and
# bin/orvexupd) from a scratch folder of their own.
try_installed() {
  local bin=$1/bin work=$2
  local got
  got=$("$bin/patchtool" --version)
  [ "$got" = "patchtool $version" ] || { echo "package: $bin/patchtool --version says '$got'" >&2; return 1; }
  if ldd "$bin/orvexupd" >/dev/null 2>&1; then
    echo "package: $bin/orvexupd is not linked statically" >&2
    return 1
  fi
  mkdir -p "$work"
  "$bin/patchtool" demo "$work/demo" >/dev/null
  "$bin/patchtool" verify "$work/demo/orvex110" >/dev/null
  "$bin/patchtool" info "$work/demo/orvex110" | grep -qx "updater: [0-9]* bytes, version $version" ||
    { echo "package: patchtool info does not name the updater's version $version" >&2; return 1; }
  cp -r "$work/demo/old" "$work/game"
  (cd "$work/game" && printf y | ../demo/orvex110 >"$work/transcript")
  grep -q "Enjoy the new version!" "$work/transcript"
  diff -r "$work/game" "$work/demo/new"
  echo "package: $1: version $version, the demo patch updates the demo installation"
}

echo "== package: $deb =="
dpkg-deb --info "$deb" >/dev/null
dpkg-deb --field "$deb" Package Version Depends
[ "$(dpkg-deb --field "$deb" Package)" = orvexupd ]
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ]
dpkg-deb --contents "$deb" | awk '{print $6}' >"$scratch/deb-contents"
for path in ./usr/bin/patchtool ./usr/bin/orvexupd ./usr/share/man/man1/patchtool.1.gz \
    ./usr/share/man/man1/orvexupd.1.gz ./usr/share/doc/orvexupd/README.md ./usr/share/doc/orvexupd/copyright; do
  grep -qx "$path" "$scratch/deb-contents" || { echo "package: $deb lacks $path" >&2; exit 1; }
done
# The description names every command of patchtool.
description=$(dpkg-deb --field "$deb" Description)
for command in build info verify check archive list extract pack diff demo; do
  grep -qw "$command" <<<"$description" || { echo "package: the description does not name '$command'" >&2; exit 1; }
done
dpkg -x "$deb" "$scratch/deb-root"
cmp "$scratch/deb-root/usr/share/doc/orvexupd/copyright" LICENSE
try_installed "$scratch/deb-root/usr" "$scratch/deb-run"

echo "== package: $tgz =="
mkdir -p "$scratch/tgz-root"
tar -xzf "$tgz" -C "$scratch/tgz-root"
# Relocatable: unpacked anywhere, then moved, it still works.
mv "$scratch/tgz-root/orvexupd-${version}-Linux" "$scratch/elsewhere"
try_installed "$scratch/elsewhere" "$scratch/tgz-run"

if command -v x86_64-w64-mingw32-g++-posix >/dev/null && [ -f cmake/mingw-w64-x86_64.cmake ]; then
  echo "== package: Windows zip =="
  # The zip's manuals as text are set by groff.
  command -v groff >/dev/null || { apt-get update -qq; DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends groff-base; }
  wbuild=$root/build-pkg-windows
  cmake -S . -B "$wbuild" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DORVEX_TESTS=OFF >/dev/null
  cmake --build "$wbuild" -j"$(nproc)"
  rm -f "$wbuild"/orvexupd-*.zip
  (cd "$wbuild" && cpack)
  zip=$wbuild/orvexupd-${version}-win64.zip
  [ -f "$zip" ] || { echo "package: $zip was not made" >&2; exit 1; }
  ls -l "$zip"
  cmake -E make_directory "$scratch/zip-root"
  (cd "$scratch/zip-root" && cmake -E tar xf "$zip")
  for path in bin/patchtool.exe bin/orvexupd.exe share/man/man1/patchtool.1 share/man/man1/orvexupd.1 \
      share/man/man1/patchtool.txt share/man/man1/orvexupd.txt; do
    [ -f "$scratch/zip-root/orvexupd-${version}-win64/$path" ] || { echo "package: $zip lacks $path" >&2; exit 1; }
  done
  grep -q $'^NAME\r$' "$scratch/zip-root/orvexupd-${version}-win64/share/man/man1/orvexupd.txt" ||
    { echo "package: the text manual is not plain text with CR LF line ends" >&2; exit 1; }
  echo "package: $zip holds both programs and their manuals (roff and text)"
else
  echo "== package: no mingw-w64 cross compiler, Windows zip not built =="
fi
echo "== package: ok =="
