#!/bin/sh
# Every test of the suite has a printable name, the same in every run, made
# of letters, digits and _ . / - alone: one that can be typed after -R and
# found again in an earlier run's log.
# Usage: test_names_test.sh BUILD_DIR
set -u
names=$(ctest --test-dir "$1" -N | sed -n 's/^ *Test *#[0-9]*: //p')
[ -n "$names" ] || {
  echo "no tests listed in $1"
  exit 1
}
bad=$(printf '%s\n' "$names" | LC_ALL=C grep -v '^[A-Za-z0-9_./-]*$')
if [ -n "$bad" ]; then
  printf 'test names that cannot be typed:\n%s\n' "$bad"
  exit 1
fi
echo "$(printf '%s\n' "$names" | wc -l) test names printable"
