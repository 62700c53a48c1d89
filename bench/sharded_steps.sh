#!/bin/sh
# Runs a sharded job's native steps by hand, as a driver would, and prints
# each step's wall time, summed processor time and largest peak memory, the
# routed bytes against the input, and the costliest compute step against
# the mean; then checks the merged lines against a single run's md5 when
# one is given. A shard's routed files go once its compute is done, a
# range's parts once merged, its lines once read in range order, and the
# work folder at the end, so that the disk holds little more than the
# routed files at once.
#
#   bench/sharded_steps.sh PROGRAM P1 P2 INPUT
#
# Settings, from the environment:
#   ITEMSHARD  the itemshard binary (default build/itemshard)
#   SHARDS     shards and merge ranges (default 12)
#   RANGES     byte ranges the input is counted and routed in (default 12)
#   CONC       steps side by side (default 12)
#   THREADS    OMP_NUM_THREADS of each step (default 1)
#   WORK       the work folder (default a new one under TMPDIR)
#   SINGLE_MD5 the single run's stdout md5, to check the merged lines against
#   PASS_TOKENS cotally's --pass-tokens (default the step's own)
#   SAMPLE     compute only shards 0 to SAMPLE-1 and stop there: the routes
#              run one after another, each keeping only those shards' files
#              (the routed bytes are still those of all shards), for jobs
#              whose routed files would not fit the disk
set -eu

[ $# -eq 4 ] || {
  echo "usage: sharded_steps.sh PROGRAM P1 P2 INPUT" >&2
  exit 2
}
program=$1 p1=$2 p2=$3 input=$4
bin=${ITEMSHARD:-build/itemshard}
shards=${SHARDS:-12}
ranges=${RANGES:-12}
conc=${CONC:-12}
threads=${THREADS:-1}
work=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/sharded_steps.XXXXXX")}
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/logs" "$work/counts" "$work/routed" "$work/parts" "$work/merged"
size=$(stat -c %s "$input")
last=$((ranges - 1))

# timed NAME CMD...: the command under /usr/bin/time, its figures in logs/NAME.
timed() {
  name=$1
  shift
  OMP_NUM_THREADS=$threads /usr/bin/time -f "%e %U %S %M" -o "$work/logs/$name" "$@"
}
# wave STEP: the wall seconds of the last wave, summed processor seconds
# and largest peak of the logs STEP-*.
wave() {
  cat "$work"/logs/"$1"-* | awk -v wall="$2" -v step="$1" '
    { cpu += $2 + $3; if ($4 > peak) peak = $4; if ($1 > most) most = $1; sum += $1; n++ }
    END { printf "%-8s wall %7.2f s  cpu %8.2f s  peak %7.1f MB  steps %d  costliest/mean %.2f\n",
          step, wall, cpu, peak / 1024, n, (sum > 0 ? most / (sum / n) : 1) }'
}
now() { date +%s.%N; }
since() { echo "$(now) - $1" | bc; }

t=$(now)
for k in $(seq 0 $last); do
  a=$((size * k / ranges)) b=$((size * (k + 1) / ranges))
  timed count-$k "$bin" count "$program" "$p1" "$p2" -o "$work/counts/$k" --bytes "$a-$b" "$input" &
  [ $(((k + 1) % conc)) -eq 0 ] && wait
done
wait
wave count "$(since "$t")"
t=$(now)
timed plan-0 "$bin" plan --shards "$shards" --merges "$shards" -o "$work/plan" \
  $(for k in $(seq 0 $last); do echo "$work/counts/$k"; done)
wave plan "$(since "$t")"
t=$(now)
routed=0
for k in $(seq 0 $last); do
  a=$((size * k / ranges)) b=$((size * (k + 1) / ranges))
  mkdir -p "$work/routed/$k"
  if [ -n "${SAMPLE:-}" ]; then
    timed route-$k "$bin" route "$work/plan" -o "$work/routed/$k" --bytes "$a-$b" "$input"
    routed=$((routed + $(du -sb "$work/routed/$k" | cut -f1)))
    for s in $(seq "$SAMPLE" $((shards - 1))); do rm -f "$work/routed/$k/shard-$s"; done
  else
    timed route-$k "$bin" route "$work/plan" -o "$work/routed/$k" --bytes "$a-$b" "$input" &
    [ $(((k + 1) % conc)) -eq 0 ] && wait
  fi
done
wait
wave route "$(since "$t")"
[ -n "${SAMPLE:-}" ] || routed=$(du -sb "$work/routed" | cut -f1)
echo "routed $routed bytes, $(echo "scale=2; $routed / $size" | bc) x the input"
t=$(now)
computed=${SAMPLE:-$shards}
s=0
while [ $s -lt "$computed" ]; do
  mkdir -p "$work/parts/$s"
  (
    timed compute-$s "$bin" compute "$work/plan" $s -o "$work/parts/$s" \
      ${PASS_TOKENS:+--pass-tokens "$PASS_TOKENS"} \
      $(for k in $(seq 0 $last); do echo "$work/routed/$k/shard-$s"; done)
    rm -f "$work"/routed/*/shard-$s
  ) &
  s=$((s + 1))
  [ $((s % conc)) -eq 0 ] && wait
done
wait
wave compute "$(since "$t")"
rm -rf "$work/routed"
[ -z "${SAMPLE:-}" ] || exit 0
t=$(now)
# Each range's lines read in range order as its merge renames them into
# place, then removed, as are its parts once merged.
for r in $(seq 0 $((shards - 1))); do
  while [ ! -e "$work/merged/$r" ] && [ ! -e "$work/failed" ]; do sleep 0.1; done
  [ -e "$work/failed" ] && break
  cat "$work/merged/$r"
  rm -f "$work/merged/$r"
done | md5sum | cut -d' ' -f1 >"$work/md5" &
reader=$!
# The merges are waited for by their ids: the reader waits for them.
r=0 merges=
while [ $r -lt "$shards" ]; do
  (
    timed merge-$r "$bin" merge "$work/plan" $r -o "$work/merged/$r" \
      $(for s in $(seq 0 $((shards - 1))); do echo "$work/parts/$s/part-$r"; done) ||
      touch "$work/failed"
    rm -f "$work"/parts/*/part-$r
  ) &
  merges="$merges $!"
  r=$((r + 1))
  if [ $((r % conc)) -eq 0 ]; then
    # shellcheck disable=SC2086 # one id a word
    wait $merges
    merges=
  fi
done
wait
wave merge "$(since "$t")"
rm -rf "$work/parts"
t=$(now)
timed report-0 "$bin" report "$work/plan" \
  $(for r in $(seq 0 $((shards - 1))); do echo "$work/merged/$r.hist"; done) 2>/dev/null
wave report "$(since "$t")"
md5=$(cat "$work/md5")
if [ -n "${SINGLE_MD5:-}" ]; then
  [ "$md5" = "$SINGLE_MD5" ] && echo "merged lines: $md5, the single run's" ||
    { echo "merged lines: $md5, NOT the single run's $SINGLE_MD5"; exit 1; }
else
  echo "merged lines: $md5"
fi
