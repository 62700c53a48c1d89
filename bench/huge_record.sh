#!/bin/sh
# One huge record through each program, on one thread, and the same bytes
# out of the programs of an earlier build when one is named: the cost of
# pair work that cannot count and of a record's repeats. `make
# bench-huge-record` runs it.
#   pairweave distinct  one record of 100,000 items, each held by it alone
#   cotally alike       300,000 tokens over 100 items, each scored 1
#   cotally random      300,000 tokens over 100 items, scores uniform in (0, 1)
#
# Settings, from the environment:
#   BUILD    build directory, configured Release (default build)
#   JOBS     parallel build jobs (default 4)
#   BEFORE   a directory holding the pairweave and cotally to compare with
#            (say, a build of an earlier commit); none by default
#   REPEAT   runs of each command, of which the median is shown (default 3)
#   LIMIT    seconds after which a run is stopped (default 600)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
jobs=${JOBS:-4}
before=${BEFORE:-}
repeat=${REPEAT:-3}
limit=${LIMIT:-600}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/itemsim-huge.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

log=$scratch/build.log
if ! {
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release &&
    cmake --build "$build" -j "$jobs" --target pairweave cotally bench_measure
} >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi

awk 'BEGIN { printf "{"; for (i = 1; i <= 100000; i++) printf "%s\"%d\":1", (i > 1 ? "," : ""), i
  print "}" }' >"$scratch/distinct"
awk 'BEGIN { printf "{"; for (k = 0; k < 300000; k++) printf "%s\"%d\":1", (k ? "," : ""), k % 100 + 1
  print "}" }' >"$scratch/alike"
awk 'BEGIN { srand(1); printf "{"
  for (k = 0; k < 300000; k++) printf "%s\"%d\":%.6f", (k ? "," : ""), k % 100 + 1, 0.000001 + rand() * 0.999998
  print "}" }' >"$scratch/random"

# median NAME BIN_DIR PROGRAM ARG... < input: the median wall of REPEAT runs
# on one thread; leaves the last run's output in $scratch/NAME.out.
median() {
  m_name=$1 m_dir=$2 m_input=$3
  shift 3
  m_walls=""
  r=0
  while [ "$r" -lt "$repeat" ]; do
    line=$(OMP_NUM_THREADS=1 "$build/bench/bench_measure" --timeout "$limit" --in "$m_input" \
      --out "$scratch/$m_name.out" --err "$scratch/$m_name.err" -- "$m_dir/$@")
    case $line in *" status=0 "*) ;; *) echo "$m_name: $line" >&2; echo "-"; return ;; esac
    m_walls="$m_walls ${line%% *}"
    r=$((r + 1))
  done
  printf '%s\n' $m_walls | sed 's/wall_s=//' | sort -n | awk '{ w[NR] = $1 } END { print w[int((NR + 1) / 2)] }'
}

printf 'case\tafter (s)\tbefore (s)\tsame bytes\n'
for c in "pairweave_distinct distinct pairweave 1 0 0" "cotally_alike alike cotally 0 0 0" \
  "cotally_random random cotally 0 0 0"; do
  # shellcheck disable=SC2086 # the words of a case
  set -- $c
  name=$1 input=$scratch/$2
  shift 2
  after=$(median "$name" "$build" "$input" "$@")
  then=- same=-
  if [ -n "$before" ]; then
    then=$(median "$name.before" "$before" "$input" "$@")
    same=no
    if cmp -s "$scratch/$name.out" "$scratch/$name.before.out" &&
      [ "$(sed 's/^[0-9-]* [0-9:]*//' "$scratch/$name.err" | md5sum)" = \
        "$(sed 's/^[0-9-]* [0-9:]*//' "$scratch/$name.before.err" | md5sum)" ]; then
      same=yes
    fi
  fi
  printf '%s\t%s\t%s\t%s\n' "$name" "$after" "$then" "$same"
done
