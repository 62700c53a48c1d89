#!/bin/sh
# Every manual page renders without a warning from groff (as man -l renders
# it) and passes mandoc's lint, style hints included.
set -u
failed=0
for page in "$@"; do
  complaints=$( (groff -ww -z -man "$page" && mandoc -T lint -W style "$page") 2>&1) || failed=1
  if [ -n "$complaints" ]; then
    printf '%s\n' "$complaints"
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo "$# manual pages clean"
exit "$failed"
