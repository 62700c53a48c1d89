#!/bin/sh
# Benchmarks pairweave and cotally on the reference inputs (real: words,
# deps; synthetic: synth_s/m/l/xl, stream100) and prints three tables: the
# speed-up of all cores and of two threads over one, the one-thread times,
# and how the cost per unit of work grows from synth_s to synth_xl. Output
# goes to a file, as a user's would; outputs of every thread count are
# compared with the one-thread run's. `make bench-reference` runs it.
#
# Settings, from the environment:
#   BUILD     build directory, configured Release (default build)
#   JOBS      parallel build jobs (default 4)
#   INPUTS    directory of the inputs (default bench/data/reference); made
#             with the inputs' script when words.txt is missing there and
#             that script is found
#   INPUTS_SCRIPT  the inputs' script (default ../shared/inputs/make.sh
#             from the project's root)
#   TABLES    from threads single growth (default all three)
#   THREADS   "all cores" (default nproc)
#   REPEAT    runs of a command under REPEAT_BELOW seconds (default 60), of
#             which the median is shown (default 3)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
jobs=${JOBS:-4}
inputs=${INPUTS:-$root/bench/data/reference}
tables=${TABLES:-threads single growth}
all=${THREADS:-$(nproc)}
repeat=${REPEAT:-3}
repeat_below=${REPEAT_BELOW:-60}
bin=$build/bench
scratch=$(mktemp -d "${TMPDIR:-/tmp}/itemsim-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

wants() { case " $tables " in *" $1 "*) return 0 ;; esac; return 1; }

# The inputs first, before any build: a clone without them learns at once
# what they are and where their script lives.
make_inputs=${INPUTS_SCRIPT:-$root/../shared/inputs/make.sh}
if [ ! -s "$inputs/words.txt" ] && [ ! -f "$make_inputs" ]; then
  cat >&2 <<EOF_
no reference inputs in $inputs (no words.txt there).
They are words and deps (real records: each package of the machine's
Debian package index a user, the words of its description or the packages
it depends on its items) and synth_s, synth_m, synth_l (generated: 20 k,
200 k and 1 M records), with --xl also synth_xl (5 M records) and with
--stream stream100 (10 M records over 100 items). Their script, make.sh,
is looked for at ../shared/inputs/make.sh from the project's root
($make_inputs: not found); INPUTS_SCRIPT=PATH names another. Make them with
  bash make.sh DIR [--xl] [--stream]
then run: make bench-reference INPUTS=DIR
EOF_
  exit 2
fi

log=$scratch/build.log
if ! {
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release &&
    cmake --build "$build" -j "$jobs" --target pairweave cotally bench_measure bench_terms \
      bench_updates
} >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi

if [ ! -s "$inputs/words.txt" ]; then
  echo "making the reference inputs in $inputs with $make_inputs ..."
  bash "$make_inputs" "$inputs" >"$scratch/make.log" 2>&1 || {
    cat "$scratch/make.log" >&2
    exit 1
  }
fi

# field TEXT KEY: the value of KEY=value or "KEY value" in TEXT.
field() {
  case $1 in
    *"$2="*) v=${1#*"$2"=} ;;
    *) v=${1#*" $2 "} ;;
  esac
  echo "${v%% *}"
}
calc() { awk "BEGIN { x = ($1); printf \"%s\", x }"; }
longer() { [ "$(calc "$1 > $2")" = 1 ]; }

# measure THREADS INPUT PROGRAM ARG...: one run, output to a file; sets
# wall, cpu, rss_mib, status, and sum (md5 of stdout and of standard error
# without its timestamps).
measure() {
  m_threads=$1 m_input=$2
  shift 2
  m=$(OMP_NUM_THREADS=$m_threads "$bin/bench_measure" --in "$m_input" --out "$scratch/out" \
    --err "$scratch/err" -- "$@")
  wall=$(field "$m" wall_s)
  cpu=$(field "$m" cpu_s)
  rss_mib=$(calc "$(field "$m" max_rss_kib) / 1024")
  status=$(field "$m" status)
  sum=$({
    md5sum <"$scratch/out"
    sed 's/^[0-9]\{4\}-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]//' "$scratch/err" | md5sum
  } | cut -c1-32 | tr '\n' ' ')
  rm -f "$scratch/out" "$scratch/err"
}

# measure_median THREADS INPUT PROGRAM ARG...: the run of median wall time
# of up to REPEAT runs (one when a run takes REPEAT_BELOW seconds or more).
measure_median() {
  measure "$@"
  results="$wall $cpu $rss_mib"
  runs=1
  while [ "$status" = 0 ] && [ "$runs" -lt "$repeat" ] && ! longer "$wall" "$repeat_below"; do
    measure "$@"
    runs=$((runs + 1))
    results="$results
$wall $cpu $rss_mib"
  done
  # shellcheck disable=SC2046 # three words
  set -- $(echo "$results" | sort -n | awk '{ l[NR] = $0 } END { print l[int((NR + 1) / 2)] }')
  wall=$1 cpu=$2 rss_mib=$3
}

have() { [ -s "$inputs/$1.txt" ]; }

echo "reference bench: $(date '+%Y-%m-%d %H:%M'), $(nproc) cores, load$(uptime | sed 's/.*load average[s]*://'), commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')"
echo "inputs $inputs; output to a file; median of $repeat runs when under $repeat_below s"

if wants threads; then
  echo
  echo "-- speed-up over one thread of the same binary (same: outputs identical to one thread's)"
  printf '%-28s %-9s %5s %9s %8s %9s %8s %5s\n' run input n "wall s" "RSS MiB" speed-up "memory" same
  for shape in "synth_m pairweave 1 0 0" "synth_l pairweave 1 0 0" "synth_l cotally 0.5 0.5 0" \
    "synth_l cotally 0 0 0"; do
    # shellcheck disable=SC2086
    set -- $shape
    input=$1
    shift
    have "$input" || continue
    one_wall= one_rss= one_sum=
    for n in 1 2 "$all"; do
      measure_median "$n" "$inputs/$input.txt" "$build/$@"
      if [ -z "$one_wall" ]; then one_wall=$wall one_rss=$rss_mib one_sum=$sum; fi
      same=yes
      [ "$sum" = "$one_sum" ] || same=NO
      [ "$status" = 0 ] || same="exit $status"
      printf '%-28s %-9s %5s %9.2f %8.0f %8.2fx %7.2fx %5s\n' "$*" "$input" "$n" "$wall" \
        "$rss_mib" "$(calc "$one_wall / $wall")" "$(calc "$rss_mib / $one_rss")" "$same"
    done
  done
fi

if wants single; then
  echo
  echo "-- one thread (OMP_NUM_THREADS=1)"
  printf '%-28s %-9s %9s %8s\n' run input "wall s" "RSS MiB"
  for shape in "words pairweave 1 0 0" "deps pairweave 1 0 0" "synth_s pairweave 1 0 0" \
    "synth_m pairweave 1 0.5 0" "synth_m pairweave 1 0 0" "synth_l pairweave 1 0.5 0" \
    "synth_m cotally 0 0 0" "synth_l cotally 0.5 0.5 0" "synth_l cotally 0 0 0" \
    "stream100 cotally 0 0 0"; do
    # shellcheck disable=SC2086
    set -- $shape
    input=$1
    shift
    have "$input" || continue
    measure_median 1 "$inputs/$input.txt" "$build/$@"
    printf '%-28s %-9s %9.2f %8.0f %s\n' "$*" "$input" "$wall" "$rss_mib" \
      "$([ "$status" = 0 ] || echo "exit $status")"
  done
fi

if wants growth; then
  echo
  echo "-- growth on $all threads: cost per unit of work (pairweave: a term; cotally: a pair update)"
  printf '%-20s %-9s %9s %9s %8s %12s %9s %9s\n' run input "wall s" "cpu s" "RSS MiB" units \
    "wall ns" "cpu ns"
  for shape in "pairweave 1 0.5 0" "cotally 0.5 0.5 0" "cotally 0 0 0"; do
    for input in synth_s synth_m synth_l synth_xl; do
      have "$input" || continue
      # shellcheck disable=SC2086
      set -- $shape
      case $1 in
        pairweave) units=$(field " $("$bin/bench_terms" "$3" <"$inputs/$input.txt")" terms) ;;
        cotally) units=$(field " $("$bin/bench_updates" "$2" "$3" <"$inputs/$input.txt")" updates) ;;
      esac
      measure_median "$all" "$inputs/$input.txt" "$build/$@"
      printf '%-20s %-9s %9.2f %9.2f %8.0f %12.4g %9.3f %9.3f %s\n' "$shape" "$input" "$wall" \
        "$cpu" "$rss_mib" "$units" "$(calc "$wall * 1e9 / $units")" \
        "$(calc "$cpu * 1e9 / $units")" "$([ "$status" = 0 ] || echo "exit $status")"
    done
  done
fi
