#!/bin/sh
# The long fuzzing campaign: every fuzzer of the fuzz build with -fork=FORKS
# (default 4) for SECONDS, all side by side, going on past findings; prints
# executions, coverage (cov, ft) and findings per fuzzer and fails on any
# finding. make fuzz-campaign builds the fuzzers and runs this.
#
#   campaign.sh BUILD_DIR SECONDS [FORKS] [libFuzzer flags...]
set -u
[ $# -ge 2 ] || { echo "usage: $0 BUILD_DIR SECONDS [FORKS] [libFuzzer flags...]" >&2; exit 2; }
build=$1
seconds=$2
forks=${3:-4}
if [ $# -ge 3 ]; then shift 3; else shift 2; fi
[ "$forks" -ge 1 ] || { echo "$0: FORKS must be 1 or more" >&2; exit 2; }
exec sh "$(dirname "$0")/run_fuzzers.sh" "$build" "$seconds" "$forks" "$@"
