#!/bin/sh
# The examples' runs give, byte for byte, the files in examples/expected/
# (standard error with its timestamps masked).
# usage: examples_test.sh SOURCE_DIR SCRATCH_DIR PAIRWEAVE COTALLY RECORDKIT
set -eu
source_dir=$1 scratch=$2
shift 2
rm -rf "$scratch"
sh "$source_dir/examples/run.sh" "$scratch" "$@"
status=0
for expected in "$source_dir"/examples/expected/*; do
  name=$(basename "$expected")
  got="$scratch/$name"
  case "$name" in
    *.report)
      sed -E 's/[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}/<time>/g' "$got" > "$got.masked"
      got="$got.masked" ;;
  esac
  if ! cmp -s "$expected" "$got"; then
    echo "examples/expected/$name differs from $got:" >&2
    diff "$expected" "$got" | head -20 >&2 || true
    status=1
  fi
done
exit $status
