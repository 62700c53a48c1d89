#!/bin/sh
# Runs each program as an unprivileged user under a process limit (as in a
# container that caps processes), wanting every core, and under limits of
# 3 to 12 open files: it must write what an unlimited run writes, or, where
# not even one thread can run, end with status 1 and a one-line message;
# never with a signal. Below the descriptors the dynamic loader needs, the
# program cannot start: the loader's one line and status 127. itemshard's
# steps, given, run where no thread can start (its inputs' bytes then go
# through an unnamed file): the same files and lines as without the limit.
# Usage: failure_model_test.sh PAIRWEAVE COTALLY [ITEMSHARD]
# Needs root, to switch to the user "nobody"; skips (status 77) otherwise.
set -u
itemshard=${3:-}
skip() {
  echo "failure model test skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root to run the programs as an unprivileged user"
command -v setpriv >/dev/null && command -v prlimit >/dev/null ||
  skip "needs setpriv and prlimit (util-linux)"
as_nobody() {
  setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"
}
as_nobody true 2>/dev/null || skip "cannot switch to the user nobody"

# The build tree's parents may be closed to nobody: the binaries and the
# input go to a directory anyone can read. Outputs are opened by this
# shell, so nobody needs no write access.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/itemsim-failure-model.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
chmod 0755 "$scratch"
cp "$1" "$scratch/pairweave" && cp "$2" "$scratch/cotally" || exit 1
chmod 0755 "$scratch/pairweave" "$scratch/cotally"

# Enough records for the reading, scoring and writing threads to have work:
# 20000 users over 3000 items, some with repeats and long records.
awk 'BEGIN {
  s = 1
  for (u = 0; u < 20000; u++) {
    n = 2 + u % 9 + (u % 500 == 0 ? 300 : 0)
    line = "{"
    for (k = 0; k < n; k++) {
      s = (s * 1103515245 + 12345) % 2147483648
      line = line (k ? "," : "") "\"" (s % 3000) "\":0." (int(s / 7) % 10)
    }
    print line "}"
  }
}' >"$scratch/input"
chmod 0644 "$scratch/input"
as_nobody test -r "$scratch/input" -a -x "$scratch/pairweave" ||
  skip "nobody cannot read $scratch"

mask() {
  sed 's/[0-9]\{4\}-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]/<time>/g' "$1"
}

# run NAME [LIMIT...] -- PROGRAM ARGS...: runs as nobody with every core
# wanted, leaving NAME.out, NAME.err (masked) and NAME.status.
run() {
  name=$1
  shift
  (
    unset OMP_NUM_THREADS
    # LeakSanitizer stops the world at exit from a thread of its own, which
    # a process limit refuses (in the sanitizer build only).
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
    export ASAN_OPTIONS
    as_nobody "$@" <"$scratch/input" >"$scratch/$name.out" 2>"$scratch/$name.raw"
    echo $? >"$scratch/$name.status"
  )
  mask "$scratch/$name.raw" >"$scratch/$name.err"
}

# is_prefix A B: file A is the start of file B.
is_prefix() {
  size=$(wc -c <"$1")
  head -c "$size" "$2" | cmp -s - "$1"
}

# A sanitizer's runtime opens descriptors of its own now and then (and
# reports false errors when it cannot): only the plain build is run under
# limits of open files.
file_limits="--nofile=3 --nofile=4 --nofile=5 --nofile=6 --nofile=8 --nofile=12"
if grep -q -a -e __asan_init -e __tsan_init -e __ubsan_handle "$1"; then
  file_limits=""
  echo "a sanitizer build: no limits of open files"
fi

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

for case in "pairweave 1 0.3 0" "pairweave 0.5 0 1" "cotally 0.3 0.1 0" "cotally 0 0.5 0"; do
  set -- $case
  program=$1
  shift
  run want "$scratch/$program" "$@"
  [ "$(cat "$scratch/want.status")" -eq 0 ] || fail "$case unlimited: status $(cat "$scratch/want.status")"
  [ -s "$scratch/want.out" ] || fail "$case unlimited: no output"
  for limit in --nproc=1 --nproc=2 --nproc=4 --nproc=8 $file_limits; do
    run got prlimit "$limit" "$scratch/$program" "$@"
    status=$(cat "$scratch/got.status")
    what="$case under $limit"
    if [ "$status" -eq 127 ] && [ "$(wc -l <"$scratch/got.raw")" -eq 1 ] &&
      grep -q "error while loading shared libraries" "$scratch/got.raw"; then
      echo "$what: not started by the loader: $(cat "$scratch/got.raw")"
    elif [ "$status" -eq 0 ]; then
      cmp -s "$scratch/got.out" "$scratch/want.out" || fail "$what: standard output differs"
      cmp -s "$scratch/got.err" "$scratch/want.err" || fail "$what: standard error differs"
    elif [ "$status" -eq 1 ]; then
      # What came before the message is what an unlimited run writes first.
      lines=$(wc -l <"$scratch/got.err")
      head -n $((lines - 1)) "$scratch/got.err" >"$scratch/got.head"
      is_prefix "$scratch/got.head" "$scratch/want.err" ||
        fail "$what: status 1 without a one-line message: $(cat "$scratch/got.raw")"
      is_prefix "$scratch/got.out" "$scratch/want.out" || fail "$what: status 1 after wrong output"
      echo "$what: status 1: $(tail -n 1 "$scratch/got.err")"
    else
      fail "$what: status $status: $(tail -n 3 "$scratch/got.raw" | tr '\n' ' ')"
    fi
  done
done
# steps TAG WRAPPER...: a sharded pairweave run of the input on 2 shards as
# nobody, each step run by WRAPPER (env, or prlimit and a limit), its files
# in $scratch/TAG.
steps() {
  w=$scratch/$1
  shift
  mkdir -m 0777 "$w" "$w/routed" "$w/parts-0" "$w/parts-1"
  as_nobody "$@" "$scratch/itemshard" count pairweave 1 0.3 -o "$w/counts" \
    "$scratch/input" &&
    as_nobody "$@" "$scratch/itemshard" plan --shards 2 -o "$w/plan" "$w/counts" &&
    as_nobody "$@" "$scratch/itemshard" route "$w/plan" -o "$w/routed" "$scratch/input" &&
    for k in 0 1; do
      as_nobody "$@" "$scratch/itemshard" compute "$w/plan" $k -o "$w/parts-$k" \
        "$w/routed/shard-$k" || return 1
    done &&
    as_nobody "$@" "$scratch/itemshard" merge "$w/plan" 0 -o "$w/lines" \
      "$w/parts-0/part-0" "$w/parts-1/part-0"
}
if [ -n "$itemshard" ]; then
  cp "$itemshard" "$scratch/itemshard" && chmod 0755 "$scratch/itemshard" || exit 1
  # As in run: LeakSanitizer's own thread is refused under a process limit.
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
  export ASAN_OPTIONS
  steps free env || fail "itemshard's steps unlimited"
  if steps one prlimit --nproc=1; then
    for file in counts plan routed/shard-0 routed/shard-1 lines; do
      cmp -s "$scratch/free/$file" "$scratch/one/$file" || fail "itemshard under --nproc=1: $file differs"
    done
  else
    fail "itemshard's steps under --nproc=1"
  fi
fi
[ "$failed" -eq 0 ] && echo "both programs keep their output under limits of processes and files"
exit "$failed"
