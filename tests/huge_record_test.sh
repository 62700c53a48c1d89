#!/bin/sh
# One huge record through each program, as a guard (ctest's TIMEOUT) on
# pair work that cannot count: pairweave on 100,000 items that the record
# alone holds, none of which can pair, and cotally on 300,000 tokens over
# 100 items, each repeated 3,000 times with one score, whose 2 x 3000 x
# 3000 additions to every pair are one value added again and again (the
# float sum stalls at 2^24). Both took a minute or more when every pair
# of positions was visited.
# Usage: huge_record_test.sh PAIRWEAVE COTALLY
set -u
scratch=$(mktemp -d "${TMPDIR:-/tmp}/itemsim-huge-record.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "huge record test: $*" >&2
  exit 1
}

awk 'BEGIN { printf "{"; for (i = 1; i <= 100000; i++) printf "%s\"%d\":1", (i > 1 ? "," : ""), i; print "}" }' \
  >"$scratch/distinct"
"$1" 1 0 0 <"$scratch/distinct" >"$scratch/pairweave.out" 2>"$scratch/pairweave.err" ||
  fail "pairweave: status $?"
[ ! -s "$scratch/pairweave.out" ] || fail "pairweave wrote lists for items of one user"
grep -q "items num: 100000$" "$scratch/pairweave.err" || fail "pairweave: $(head -5 "$scratch/pairweave.err")"

awk 'BEGIN { printf "{"; for (k = 0; k < 300000; k++) printf "%s\"%d\":1", (k ? "," : ""), k % 100 + 1; print "}" }' \
  >"$scratch/repeats"
"$2" 0 0 0 <"$scratch/repeats" >"$scratch/cotally.out" 2>"$scratch/cotally.err" ||
  fail "cotally: status $?"
# ln(1.5 x 18000000) x (16777216 / 18000000, in float), to six digits.
awk -F '\t' '{ n = split($2, e, ","); if (n != 99) bad = 1
  for (k = 1; k <= n; k++) if (e[k] !~ /:15\.9489$/) bad = 1 }
  END { exit !(NR == 100 && !bad) }' "$scratch/cotally.out" ||
  fail "cotally: other lists: $(head -c 300 "$scratch/cotally.out")"
echo "huge records: ok"
