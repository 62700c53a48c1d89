#!/bin/sh
# Runs the examples: both programs on sample.txt, and ratings.csv through
# recordkit and cotally and back to names. Each run's standard output and
# standard error go to a file of their own in OUT_DIR; expected/ holds what
# they must be (the reports with their timestamps as <time>).
# usage: run.sh OUT_DIR PAIRWEAVE COTALLY RECORDKIT
set -eu
if [ $# -ne 4 ]; then
  echo "usage: $0 OUT_DIR PAIRWEAVE COTALLY RECORDKIT" >&2
  exit 2
fi
out=$1 pairweave=$2 cotally=$3 recordkit=$4
here=$(dirname "$0")
mkdir -p "$out"
"$pairweave" 1 0.5 1 < "$here/sample.txt" > "$out/pairweave.out" 2> "$out/pairweave.report"
"$cotally" 0.5 0.5 0 < "$here/sample.txt" > "$out/cotally.out" 2> "$out/cotally.report"
"$recordkit" records -H -u user -i item -s rating "$out/ratings.dict" < "$here/ratings.csv" \
  > "$out/ratings.records"
"$cotally" 2 2 0 < "$out/ratings.records" > "$out/ratings.lists" 2> "$out/ratings.report"
"$recordkit" names -H "$out/ratings.dict" < "$out/ratings.lists" > "$out/ratings.names.csv"
