#!/bin/sh
# Installs the build into a scratch prefix and builds the Debian package,
# then runs what each of them holds as a user would: the shipped example
# through both programs, the README's pipeline through recordkit, the
# example through itemshard's steps, and the manual pages through man.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
source=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/itemsim-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "install test: $*" >&2
  exit 1
}

# Runs the tools under $1/bin on the shipped examples and compares with the
# build's own binaries.
check_tools() {
  bin=$1/bin
  man=$1/share/man/man1
  for tool in pairweave cotally recordkit itemshard; do
    [ -x "$bin/$tool" ] || fail "$bin/$tool is missing"
    [ -f "$man/$tool.1" ] || fail "$man/$tool.1 is missing"
    cmp -s "$man/$tool.1" "$source/man/$tool.1" || fail "$man/$tool.1 differs from the source"
    MANWIDTH=80 man -l "$man/$tool.1" | grep -q "^SYNOPSIS" || fail "man cannot render $tool.1"
  done
  "$bin/pairweave" 1 0.5 0 <"$source/examples/sample.txt" >"$scratch/pw" 2>/dev/null
  "$build/pairweave" 1 0.5 0 <"$source/examples/sample.txt" >"$scratch/pw.want" 2>/dev/null
  cmp -s "$scratch/pw" "$scratch/pw.want" || fail "installed pairweave writes other lists"
  "$bin/recordkit" records -H -s rating "$scratch/items.dict" \
    <"$source/examples/ratings.csv" >"$scratch/records"
  "$bin/cotally" 2 2 0 <"$scratch/records" 2>/dev/null >"$scratch/lists"
  "$bin/recordkit" names -H "$scratch/items.dict" <"$scratch/lists" >"$scratch/named"
  grep -q '^"Tea, green",Coffee beans,7.16704$' "$scratch/named" ||
    fail "installed pipeline gives other names"
  # The example on one shard: the single run's lines.
  work=$scratch/shard
  rm -rf "$work" && mkdir -p "$work/routed" "$work/parts"
  "$bin/itemshard" count pairweave 1 0.5 -o "$work/counts" "$source/examples/sample.txt"
  "$bin/itemshard" plan --shards 1 -o "$work/plan" "$work/counts"
  "$bin/itemshard" route "$work/plan" -o "$work/routed" "$source/examples/sample.txt"
  "$bin/itemshard" compute "$work/plan" 0 -o "$work/parts" "$work/routed/shard-0"
  "$bin/itemshard" merge "$work/plan" 0 -o "$work/lines" "$work/parts/part-0"
  cmp -s "$work/lines" "$scratch/pw.want" || fail "installed itemshard writes other lists"
}

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
check_tools "$scratch/prefix"
echo "prefix install: ok"

(cd "$build" && cpack -G DEB -B "$scratch/package" >/dev/null)
deb=$(ls "$scratch"/package/itemsim_*.deb)
contents=$(dpkg-deb -c "$deb")
for path in bin/pairweave bin/cotally bin/recordkit bin/itemshard share/man/man1/pairweave.1 \
  share/man/man1/cotally.1 share/man/man1/recordkit.1 share/man/man1/itemshard.1; do
  printf '%s\n' "$contents" | grep -q " \./usr/$path\$" || fail "$deb lacks /usr/$path"
done
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "$deb names no maintainer"
[ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "$deb has no description"
dpkg-deb -x "$deb" "$scratch/root"
check_tools "$scratch/root/usr"
echo "debian package $(basename "$deb"): ok"
