#!/bin/sh
# Smoke test of the bench tooling: a tiny generated input through both
# programs and both reference programs, at thresholds 0 and 0.5; every run
# must exit 0 and give the same canonical output as its reference.
#
#   smoke_test.sh GEN_RECORDS BENCH_CANON BENCH_MEASURE PAIRWEAVE COTALLY \
#                 PAIRWEAVE_REFERENCE COTALLY_REFERENCE WORK_DIR
set -eu
gen=$1 canon=$2 measure=$3 pairweave=$4 cotally=$5 pairweave_ref=$6 cotally_ref=$7 dir=$8
mkdir -p "$dir"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The generator's bytes are pinned: the same arguments must give the same
# input on every machine and after every change, or no two benchmark runs
# measure the same thing.
"$gen" --users 300 --items 80 --mean 6 --seed 5 >"$dir/records.txt" 2>"$dir/gen.txt"
sum=$(cksum <"$dir/records.txt")
[ "$sum" = "2107712535 42657" ] || fail "gen_records output changed: cksum $sum"
"$gen" --users 2000 --items 100 --exact 10 --seed 3 >"$dir/stream.txt" 2>/dev/null

# run NAME INPUT PROGRAM ARG...: runs under bench_measure, expects status 0.
run() {
  run_name=$1 run_input=$2
  shift 2
  "$measure" --in "$run_input" --out "$dir/$run_name.out" --err /dev/null -- "$@" >"$dir/$run_name.measure"
  grep -q " status=0 " "$dir/$run_name.measure" || fail "$run_name: $(cat "$dir/$run_name.measure")"
}

# same NAME: the program's output and its reference's agree, and are not empty.
same() {
  [ -s "$dir/$1.out" ] || fail "$1: empty output"
  "$canon" "$dir/$1.out" "$dir/$1.ref.out" >"$dir/$1.canon" || fail "$1: $(cat "$dir/$1.canon")"
}

for t in 0 0.5; do
  run "pairweave-$t" "$dir/records.txt" "$pairweave" 1 "$t" 0
  run "pairweave-$t.ref" "$dir/records.txt" "$pairweave_ref" 1 "$t" 0
  same "pairweave-$t"
  for data in records stream; do
    run "cotally-$data-$t" "$dir/$data.txt" "$cotally" "$t" "$t" 0
    run "cotally-$data-$t.ref" "$dir/$data.txt" "$cotally_ref" "$t" "$t" 0
    same "cotally-$data-$t"
  done
done

# The comparison must notice a changed score.
sed '1s/:[0-9.e-]*/:0.999/' "$dir/pairweave-0.out" >"$dir/changed.out"
if "$canon" "$dir/pairweave-0.out" "$dir/changed.out" >/dev/null; then
  fail "bench_canon missed a changed score"
fi

# bench_measure passes exit statuses through and stops runaway commands.
"$measure" -- sh -c 'exit 3' | grep -q ' status=3 ' || fail "bench_measure lost the status"
"$measure" --timeout 1 -- sleep 10 | grep -q ' status=timeout ' || fail "bench_measure timeout"
# Without the reference inputs and their script, `make bench-reference` says
# at once, before building anything, what the inputs are and where their
# script is looked for.
rm -rf "$dir/no-inputs" && mkdir "$dir/no-inputs"
status=0
BUILD="$dir/no-build" INPUTS="$dir/no-inputs" INPUTS_SCRIPT="$dir/no-inputs/make.sh" \
  sh "$(dirname "$0")/reference.sh" >/dev/null 2>"$dir/no-inputs.err" || status=$?
[ "$status" -eq 2 ] || fail "bench-reference without inputs: status $status"
[ ! -e "$dir/no-build" ] || fail "bench-reference without inputs built first"
for text in "no reference inputs in $dir/no-inputs" words deps synth_m ../shared/inputs/make.sh \
  "$dir/no-inputs/make.sh: not found" "bash make.sh DIR"; do
  grep -qF -- "$text" "$dir/no-inputs.err" || fail "bench-reference without inputs: no \"$text\""
done
echo "bench smoke test passed"
