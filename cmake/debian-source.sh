#!/bin/sh
# Fetches and unpacks Debian source packages into a folder of the build, for
# the libraries the build compiles itself (the musl updater's decoder, the
# Windows codecs, the static suffix sorter):
#
#   debian-source.sh DEST SOURCE=BINARY...
#
# SOURCE is the source package, BINARY the development package built from it.
# Each lands unpacked, Debian's patches applied, in DEST/SOURCE, its version
# in DEST/SOURCE.version. A package already there is left as it is, so only
# the first configure of a build folder goes to the network.
#
# apt runs on a configuration of its own under DEST: the machine's own
# entries, each turned into a deb-src entry for the same archive (same URI,
# suites, components and keys), and lists and caches of its own. Nothing of
# the machine's apt state is changed, and no root is needed. The version
# tried first is the source of the BINARY installed here, so the library
# built matches the one the other programs link; where the archive no longer
# serves that version, the newest one it serves is taken and said so.
set -eu

dest=$1
shift
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)

missing=
for pair in "$@"; do
  src=${pair%%=*}
  [ -f "$dest/$src.version" ] && [ -d "$dest/$src" ] || missing="$missing $pair"
done
[ -n "$missing" ] || exit 0

for tool in apt-get apt-cache dpkg-source; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "debian-source: $tool is not installed (apt, and dpkg-dev for dpkg-source)" >&2
    exit 1
  }
done

apt=$dest/apt
rm -rf "$apt"
mkdir -p "$apt/sources" "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/download"
# The machine's entries as deb-src entries: deb822 stanzas get the type
# deb-src, one-line "deb" entries become "deb-src" ones.
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$file" ] || continue
  sed -n -E 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$file" >>"$apt/sources/machine.list"
done
n=0
for file in /etc/apt/sources.list.d/*.sources; do
  [ -f "$file" ] || continue
  n=$((n + 1))
  sed -E 's/^Types:.*/Types: deb-src/' "$file" >"$apt/sources/machine-$n.sources"
done

run_apt() {
  "$@" -q -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt/sources" \
    -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o APT::Sandbox::User=root
}
# A repository that carries no sources gives a notice, not an error; a
# failed index shows itself below, when the package is not found.
run_apt apt-get update >"$apt/update.log" 2>&1 || cat "$apt/update.log" >&2

for pair in $missing; do
  src=${pair%%=*}
  bin=${pair#*=}
  installed=$(dpkg-query -W -f '${source:Version}' "$bin" 2>/dev/null || true)
  offered=$(run_apt apt-cache showsrc --only-source "$src" 2>/dev/null | sed -n 's/^Version: //p' | sort -r -V -u)
  [ -n "$offered" ] || { echo "debian-source: the archive offers no source package $src" >&2; exit 1; }
  got=
  for version in $installed $offered; do
    rm -rf "$apt/download"/*
    if (cd "$apt/download" && run_apt apt-get source --download-only "$src=$version") >"$apt/source.log" 2>&1; then
      got=$version
      break
    fi
  done
  [ -n "$got" ] || { cat "$apt/source.log" >&2; echo "debian-source: $src could not be downloaded" >&2; exit 1; }
  rm -rf "$dest/$src" "$dest/$src.version"
  (cd "$apt/download" && dpkg-source --no-check -x ./*.dsc "$dest/$src") >"$apt/unpack.log" 2>&1 ||
    { cat "$apt/unpack.log" >&2; exit 1; }
  rm -f "$dest/${src}_"*  # the upstream tarball dpkg-source leaves beside what it unpacked
  echo "$got" >"$dest/$src.version"
  if [ -n "$installed" ] && [ "$got" != "$installed" ]; then
    echo "debian-source: $src $installed (installed from $bin) is not served by the archive; using $got" >&2
  fi
done
rm -rf "$apt"
