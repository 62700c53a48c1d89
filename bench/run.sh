#!/bin/sh
# shellcheck disable=SC2154 # estimates keep figures in variables named at run time (eval)
# Benchmarks pairweave and cotally against the straightforward reference
# programs on generated inputs and prints one table. `make bench` runs it.
#
# Settings, from the environment:
#   BUILD         build directory, configured Release (default build)
#   JOBS          parallel build jobs (default 4)
#   SIZES         input sizes, from S M L stream (default all four)
#   PROGRAMS      what to run, from pairweave cotally read (default all;
#                 read is the reading-speed line and the reader micro-benchmark)
#   FAST_LIMIT    seconds after which a program run is stopped (default 3600)
#   REF_LIMIT     a reference run estimated to take longer than this many
#                 seconds is skipped, one that does is stopped (default 300)
#   MEM_LIMIT_MB  address-space cap of every run (default half the memory)
#   THREADS       OMP_NUM_THREADS of the programs in the main table (default 1:
#                 the single-core figures)
#   SCALING       thread counts of the speed-up table (default "1 2 4 8" and
#                 all cores); PROGRAMS must name threads for it to run
#   REPEAT        runs of a program whose runs take under REPEAT_BELOW
#                 seconds (default 60), of which the median is shown (default
#                 3); references run once
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
jobs=${JOBS:-4}
sizes=${SIZES:-S M L stream}
programs=${PROGRAMS:-pairweave cotally read threads}
threads=${THREADS:-1}
scaling=${SCALING:-1 2 4 8 $(nproc)}
repeat=${REPEAT:-3}
repeat_below=${REPEAT_BELOW:-60}
fast_limit=${FAST_LIMIT:-3600}
ref_limit=${REF_LIMIT:-300}
if [ -z "${MEM_LIMIT_MB:-}" ]; then
  pages=$(getconf _PHYS_PAGES 2>/dev/null || echo 0)
  page_kib=$(($(getconf PAGESIZE 2>/dev/null || echo 0) / 1024))
  MEM_LIMIT_MB=$((pages * page_kib / 1024 / 2))
fi
data=$root/bench/data
scratch=$data/out
bin=$build/bench

wants() { case " $programs " in *" $1 "*) return 0 ;; esac; return 1; }

# --- build ---------------------------------------------------------------
mkdir -p "$build" "$scratch"
log=$build/bench-build.log
if ! {
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release &&
    cmake --build "$build" -j "$jobs" --target pairweave cotally pairweave_reference \
      cotally_reference gen_records bench_measure bench_canon bench_terms
} >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
# Built only where Google Benchmark is installed (sh tools/setup.sh bench).
cmake --build "$build" -j "$jobs" --target reader_bench >>"$log" 2>&1 || true

# --- inputs --------------------------------------------------------------
for size in $sizes; do
  case $size in S | M | L | stream) ;; *) echo "unknown size $size" >&2 && exit 2 ;; esac
  if [ ! -s "$data/$size.txt" ] || [ ! -s "$data/$size.info" ]; then
    echo "generating bench/data/$size.txt ..."
    "$bin/gen_records" "$size" >"$data/$size.txt.part" 2>"$data/$size.info"
    mv "$data/$size.txt.part" "$data/$size.txt"
  fi
done

# --- helpers -------------------------------------------------------------
# field TEXT KEY: the value of KEY=value (or "KEY value") in TEXT.
field() {
  case $1 in
    *"$2="*) v=${1#*"$2"=} ;;
    *) v=${1#*"$2" } ;;
  esac
  echo "${v%% *}"
}

# calc EXPR: the value of an awk expression (parenthesised: a bare > would redirect).
calc() { awk "BEGIN { x = ($1); printf \"%s\", x }"; }

# human SECONDS: 12.3 s, 4.5 min or 1.2 h.
human() {
  awk -v s="$1" 'BEGIN {
    if (s < 120) printf "%.0f s", s; else if (s < 7200) printf "%.0f min", s / 60;
    else printf "%.1f h", s / 3600 }'
}

# measure LIMIT INPUT OUTPUT PROGRAM ARG...: sets wall, rss_mib, status.
measure() {
  m_limit=$1 m_input=$2 m_output=$3
  shift 3
  m=$("$bin/bench_measure" --in "$m_input" --out "$m_output" --err /dev/null \
    --timeout "$m_limit" --mem-limit "$MEM_LIMIT_MB" -- "$@")
  wall=$(field "$m" wall_s)
  rss_mib=$(calc "$(field "$m" max_rss_kib) / 1024")
  status=$(field "$m" status)
}

# measure_median LIMIT INPUT OUTPUT PROGRAM ARG...: measure, again while runs
# are short, up to REPEAT runs; sets wall, rss_mib and status of the median
# run by wall time (the first failed run, should one fail), and runs.
measure_median() {
  measure "$@"
  runs=1
  results="$wall $rss_mib"
  while [ "$status" = 0 ] && [ "$runs" -lt "$repeat" ] && longer "$repeat_below" "$wall"; do
    measure "$@"
    [ "$status" = 0 ] || return 0
    runs=$((runs + 1))
    results="$results
$wall $rss_mib"
  done
  [ "$status" = 0 ] || return 0
  median=$(echo "$results" | sort -n | awk '{ line[NR] = $0 } END { print line[int((NR + 1) / 2)] }')
  wall=${median%% *}
  rss_mib=${median#* }
}

# cells WALL RSS STATUS BYTES: "wall RSS MB/s" for the table.
cells() {
  case $3 in
    0) awk -v w="$1" -v r="$2" -v b="$4" \
      'BEGIN { printf "%9.2f %8.0f %8.1f", w, r, (w > 0 ? b / 1e6 / w : 0) }' ;;
    timeout) printf '%9s %8s %8s' ">$(human "$1")" - timeout ;;
    *) awk -v w="$1" -v r="$2" -v s="$3" 'BEGIN { printf "%9.2f %8.0f %8s", w, r, "exit " s }' ;;
  esac
}

# row CELL...: one line of the table.
row() { printf '%-9s %-6s %4s | %-26s | %-26s | %6s %-4s %s\n' "$@"; }

# --- the table -----------------------------------------------------------
echo "bench: $(date '+%Y-%m-%d %H:%M'), $(nproc) cores, load$(uptime | sed 's/.*load average[s]*://'), commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')"
echo "limits: program ${fast_limit} s, reference ${ref_limit} s, memory ${MEM_LIMIT_MB} MiB; programs on $threads thread(s), median of $repeat runs when under ${repeat_below} s"
row program size thr "$(printf '%9s %8s %8s' "wall s" "RSS MiB" MB/s)" \
  "$(printf '%9s %8s %8s' "ref wall s" "RSS MiB" MB/s)" ratio same "pairweave terms"

# Estimates: a run is skipped when it is expected to take longer than its
# limit. The time of the same program's last finished run (same threshold)
# is scaled by the work: for pairweave the larger of the growth in item
# pairs and in terms, for cotally the growth in record pair steps. The
# reference is also scaled from the program's time by their last ratio.

# scaled PREFIX: that estimate from the run remembered under PREFIX, or
# nothing when there is none.
scaled() {
  eval "s_time=\${$1_time:-}"
  [ -n "$s_time" ] || return 0
  if [ "$program" = pairweave ]; then
    eval "s_items=\$$1_items s_terms=\$$1_terms"
    calc "$s_time * ((($items / $s_items) ^ 2 > $terms / ($s_terms + 1)) ? ($items / $s_items) ^ 2 : $terms / ($s_terms + 1))"
  else
    eval "s_steps=\$$1_steps"
    calc "$s_time * $steps / $s_steps"
  fi
}

# remember PREFIX WALL: a finished run, the basis of later estimates.
remember() {
  eval "$1_time=$2 $1_steps=$steps"
  if [ "$program" = pairweave ]; then eval "$1_items=$items $1_terms=$terms"; fi
}

longer() { [ -n "$1" ] && [ "$(calc "$1 > $2")" = 1 ]; }

for size in $sizes; do
  input=$data/$size.txt
  info=$(cat "$data/$size.info")
  bytes=$(wc -c <"$input" | tr -d ' ')
  steps=$(field "$info" pair_steps)
  echo "-- $size: $(calc "$bytes / 1e6" | awk '{ printf "%.1f", $1 }') MB, $(field "$info" records) records, mean length $(field "$info" mean_length), $(field "$info" repeated) repeated tokens"
  for program in pairweave cotally; do
    wants "$program" || continue
    [ "$program" = pairweave ] && [ "$size" = stream ] && continue
    for t in 0 0.5; do
      # The stream input is of another kind: no estimate crosses over to it.
      key=${program}_$(echo "$t" | tr -d .)
      [ "$size" = stream ] && key=${key}_stream
      if [ "$program" = pairweave ]; then
        args="1 $t 0"
        counts=$("$bin/bench_terms" "$t" <"$input")
        items=$(field "$counts" items)
        terms=$(field "$counts" terms)
        terms_cell=$(calc "$terms" | awk '{ printf "%.3g", $1 }')
      else
        args="$t $t 0"
        terms_cell=
      fi
      out=$scratch/$program-$size-$t
      same=-
      ratio=-
      estimate=$(scaled "fast_$key")
      if longer "$estimate" "$fast_limit"; then
        fast_cells=$(printf '%9s %8s %8s' - - skipped)
        ref_cells="(program est. $(human "$estimate"))"
      else
        # shellcheck disable=SC2086
        OMP_NUM_THREADS=$threads measure_median "$fast_limit" "$input" "$out.out" "$build/$program" $args
        fast_cells=$(cells "$wall" "$rss_mib" "$status" "$bytes")
        f_wall=$wall
        ref_cells=skipped
        if [ "$status" = 0 ]; then
          remember "fast_$key" "$f_wall"
          estimate=$(scaled "ref_$key")
          eval "b_ratio=\${ref_${key}_ratio:-1}"
          by_ratio=$(calc "$f_wall * $b_ratio")
          longer "$estimate" "$by_ratio" || estimate=$by_ratio
          if longer "$estimate" "$ref_limit"; then
            ref_cells="skipped (est. $(human "$estimate"))"
          else
            # shellcheck disable=SC2086
            measure "$ref_limit" "$input" "$out.ref.out" "$build/tests/${program}_reference" $args
            ref_cells=$(cells "$wall" "$rss_mib" "$status" "$bytes")
            if [ "$status" = 0 ]; then
              ratio=$(calc "$wall / $f_wall" | awk '{ printf "%.2f", $1 }')
              remember "ref_$key" "$wall"
              eval "ref_${key}_ratio=$ratio"
              if "$bin/bench_canon" "$out.out" "$out.ref.out" >"$out.canon"; then
                same=yes
                rm -f "$out.canon"
              else
                same=NO
              fi
            fi
          fi
        fi
      fi
      rm -f "$out.out" "$out.ref.out"
      row "$program" "$size" "$t" "$fast_cells" "$ref_cells" "$ratio" "$same" \
        "$terms_cell"
    done
  done
done

# --- reading speed -------------------------------------------------------
if wants read; then
  read_size=
  for size in $sizes; do [ "$size" != stream ] && read_size=$size; done
  case " $sizes " in *" L "*) read_size=L ;; esac
  if [ -n "$read_size" ]; then
    bytes=$(wc -c <"$data/$read_size.txt" | tr -d ' ')
    OMP_NUM_THREADS=$threads measure_median "$fast_limit" "$data/$read_size.txt" /dev/null "$build/cotally" 2 2 0
    echo "reading: cotally 2 2 0 on $read_size, $threads thread(s), keeps nothing: $(cells "$wall" "$rss_mib" "$status" "$bytes" |
      awk '{ printf "%s s, %s MiB, %s MB/s", $1, $2, $3 }')"
  fi
  if [ -x "$bin/reader_bench" ]; then
    "$bin/reader_bench" --benchmark_format=csv 2>/dev/null | awk -F, '
      /^"BM_/ { gsub(/"/, "", $1); sub(/^BM_/, "", $1); line = line sep $1 " " sprintf("%.0f", $6 / 1e6) " MB/s"; sep = ", " }
      END { if (line != "") print "reader micro-benchmark: " line }'
  fi
fi
# --- threads -------------------------------------------------------------
# Speed-up over one thread on the sizes that have the work for it.
if wants threads; then
  echo "-- speed-up over one thread (OMP_NUM_THREADS = n)"
  for shape in "pairweave M 1 0 0" "pairweave L 1 0.5 0" "cotally M 0 0 0" \
    "cotally L 0.5 0.5 0" "cotally L 0 0 0"; do
    # shellcheck disable=SC2086
    set -- $shape
    program=$1 size=$2
    shift 2
    case " $sizes " in *" $size "*) ;; *) continue ;; esac
    one=
    for n in $scaling; do
      OMP_NUM_THREADS=$n measure_median "$fast_limit" "$data/$size.txt" /dev/null "$build/$program" "$@"
      [ -n "$one" ] || one=$wall
      printf '%-9s %-4s %-12s n=%-3s %9.2f s %8.0f MiB  speed-up %5.2f  status %s\n' \
        "$program" "$size" "$*" "$n" "$wall" "$rss_mib" "$(calc "$one / $wall")" "$status"
    done
  done
fi

echo "ratio: reference wall time / program wall time. same: outputs identical once line order"
echo "and the order of equal scores are disregarded. exit 1 under the memory cap: out of memory."
