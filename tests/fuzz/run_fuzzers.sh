#!/bin/sh
# Runs every fuzzer that the fuzz build lists in fuzzers.txt, side by side,
# for SECONDS each, and waits for them all; then prints each one's
# executions, coverage and findings. Fails when any fuzzer failed or made
# a finding in this run.
#
#   run_fuzzers.sh BUILD_DIR SECONDS [FORKS] [libFuzzer flags...]
#
# New inputs go to BUILD_DIR/corpus/NAME, seeded from tests/fuzz/corpus/NAME;
# findings to BUILD_DIR/findings/NAME/, the output to BUILD_DIR/logs/NAME.log.
# FORKS above 0 runs each fuzzer with -fork=FORKS and goes on past crashes
# (the long campaigns), so that one finding does not end the others' search.
set -u
build=$1
seconds=$2
forks=${3:-0}
shift 2
[ $# -gt 0 ] && shift
seeds=$(dirname "$0")/corpus
list=$build/fuzzers.txt
[ -s "$list" ] || { echo "no fuzzers listed in $list" >&2; exit 1; }

mkdir -p "$build/logs"
# Findings of earlier runs stay where they are; only this run's count.
stamp=$build/logs/.started
touch "$stamp"
pids=""
while read -r name max_len; do
  corpus=$build/corpus/$name
  findings=$build/findings/$name
  mkdir -p "$corpus" "$findings"
  seed_dir=$seeds/$name
  [ -d "$seed_dir" ] || seed_dir=
  if [ "$forks" -gt 0 ]; then
    mode="-fork=$forks -ignore_crashes=1"
  else
    mode=""
  fi
  # shellcheck disable=SC2086 # the mode and the flags are lists of words
  "$build/tests/fuzz/$name" -max_total_time="$seconds" -max_len="$max_len" -timeout=60 \
    -print_final_stats=1 -artifact_prefix="$findings/" $mode "$@" "$corpus" $seed_dir \
    >"$build/logs/$name.log" 2>&1 &
  pids="$pids $!:$name"
done <"$list"

failed=0
for entry in $pids; do
  pid=${entry%%:*}
  name=${entry#*:}
  wait "$pid"
  status=$?
  log=$build/logs/$name.log
  findings=$(find "$build/findings/$name" -type f -newer "$stamp" | wc -l)
  # The last progress line carries the coverage (cov), the features (ft)
  # and, in fork mode, the executions so far.
  progress=$(grep -E '^#[0-9]+:?[[:space:]].*cov: ' "$log" | tail -n 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  [ -n "$execs" ] || execs=$(printf '%s\n' "$progress" | sed -n 's/^#\([0-9]*\).*/\1/p')
  # Fork mode writes "exec/s N", the others "exec/s: N".
  [ -n "$rate" ] || rate=$(printf '%s\n' "$progress" | sed -n 's/.*exec\/s:\{0,1\} \([0-9]*\).*/\1/p')
  cov=$(printf '%s\n' "$progress" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
  ft=$(printf '%s\n' "$progress" | sed -n 's/.*ft: \([0-9]*\).*/\1/p')
  echo "$name: $(printf "%s" "$progress" | tr "\t" " ")"
  echo "$name: ${execs:-?} executions, ${rate:-?} exec/s, cov ${cov:-?}, ft ${ft:-?}," \
    "$findings findings, status $status"
  if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
    failed=1
    echo "== $name: see $log and $build/findings/$name/" >&2
    tail -n 30 "$log" >&2
  fi
done
exit $failed
