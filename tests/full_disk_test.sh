#!/bin/sh
# Both programs (on one thread and on four) and recordkit's records writing
# a large output onto a small filesystem that fills up in the middle of it:
# status 1, the write error as the one last line of standard error, and in
# the file only whole lines, the start of what a full run writes.
# Usage: full_disk_test.sh PAIRWEAVE COTALLY RECORDKIT
# Mounts a 2 MiB tmpfs in a mount namespace of its own, which takes the
# mount away however the script ends; skips (status 77) where that is
# refused (not root, or a container without the right).
set -u
skip() {
  echo "full disk test skipped: $*"
  exit 77
}
if [ -z "${ITEMSIM_OWN_MOUNTS:-}" ]; then
  command -v unshare >/dev/null || skip "needs unshare (util-linux)"
  unshare --mount true 2>/dev/null || skip "cannot make a mount namespace"
  ITEMSIM_OWN_MOUNTS=1 exec unshare --mount sh "$0" "$@"
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/itemsim-full-disk.XXXXXX")
small="$scratch/small"
mkdir "$small"
trap 'umount "$small" 2>/dev/null; rm -rf "$scratch"' EXIT
mount -t tmpfs -o size=2m itemsim-full-disk "$small" 2>/dev/null || skip "cannot mount a tmpfs"

# 6000 users holding 20 of 2000 items: lines of 300 entries, about 8 MB of
# them from either program.
awk 'BEGIN {
  srand(11)
  for (u = 0; u < 6000; u++) {
    line = "{"
    for (k = 0; k < 20; k++) line = line (k ? "," : "") "\"" int(rand() * 2000) "\":0." (1 + int(rand() * 9))
    print line "}"
  }
}' >"$scratch/input"

mask() {
  sed 's/[0-9]\{4\}-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]/<time>/g' "$1"
}

# is_prefix A B: file A is the start of file B.
is_prefix() {
  size=$(wc -c <"$1")
  head -c "$size" "$2" | cmp -s - "$1"
}

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# check WHAT STATUS: the run that wrote $small/out and $scratch/got.raw
# ended as it should when the disk is full, against want.out and want.err.
check() {
  mask "$scratch/got.raw" >"$scratch/got.err"
  [ "$2" -eq 1 ] || fail "$1: status $2"
  [ "$(tail -n 1 "$scratch/got.err")" = "write error: No space left on device" ] ||
    fail "$1: standard error ends: $(tail -n 1 "$scratch/got.err")"
  lines=$(wc -l <"$scratch/got.err")
  head -n $((lines - 1)) "$scratch/got.err" >"$scratch/got.head"
  is_prefix "$scratch/got.head" "$scratch/want.err" || fail "$1: more than one line of message"
  [ -s "$small/out" ] || fail "$1: nothing was written"
  [ -z "$(tail -c 1 "$small/out")" ] || fail "$1: a part of a line at the end"
  is_prefix "$small/out" "$scratch/want.out" || fail "$1: not the start of the full output"
  echo "$1: status $2, $(wc -c <"$small/out") bytes kept, in $(wc -l <"$small/out") lines"
}

recordkit=$3
for case in "$1 0.5 0 0" "$2 0 0 0"; do
  set -- $case
  program=$1
  shift
  OMP_NUM_THREADS=1 "$program" "$@" <"$scratch/input" >"$scratch/want.out" 2>"$scratch/want.raw"
  status=$?
  mask "$scratch/want.raw" >"$scratch/want.err"
  [ "$status" -eq 0 ] || fail "$case: the full run ended with status $status: $(tail -n 1 "$scratch/want.err")"
  [ "$(wc -c <"$scratch/want.out")" -gt 4000000 ] || fail "$case: the full output is too small"
  for threads in 1 4; do
    what="$(basename "$program") $* on $threads threads"
    rm -f "$small/out"
    OMP_NUM_THREADS=$threads "$program" "$@" <"$scratch/input" >"$small/out" 2>"$scratch/got.raw"
    check "$what" $?
  done
done

# recordkit's records of a log of 300000 rows, 2.6 MB of them.
awk 'BEGIN {
  srand(5)
  print "user,item,rating"
  for (i = 0; i < 300000; i++)
    printf "u%d,item %d,%d\n", int(rand() * 20000), int(rand() * 5000), 1 + int(rand() * 5)
}' >"$scratch/log.csv"
records() {
  "$recordkit" records -H -u user -i item -s rating "$scratch/dict" <"$scratch/log.csv"
}
records >"$scratch/want.out" 2>"$scratch/want.err" || fail "recordkit records: status $?"
rm -f "$small/out"
records >"$small/out" 2>"$scratch/got.raw"
check "recordkit records" $?
[ "$failed" -eq 0 ] && echo "the programs keep whole lines on a filesystem that fills up"
exit "$failed"
