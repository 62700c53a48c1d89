#!/bin/sh
# Installs what building and testing need, from Debian's packages; does
# nothing when everything is there already. `setup.sh bench` also installs
# Google Benchmark, which only the optional reader micro-benchmark needs.
set -eu
# clang-14 and its runtime build the fuzzer; valgrind checks the programs' memory;
# groff-base, mandoc and man-db check the manual pages; dpkg-dev lets the
# Debian package list the libraries the programs need; clang-tidy-14 and
# clang-format-14 check the sources (make tidy, make format-check); Debian's
# Python with numpy, scipy, pandas, pybind11, matplotlib, pytest (and its
# workers, xdist), tqdm (progress bars) and Dask distributed builds and
# tests the Python package and the sharded runs (cryptography: the local
# cluster's own TLS certificate); zlib and libzstd (found by pkg-config)
# read gzip- and zstd-compressed logs, which the tests make with gzip and
# zstd; and xxHash checksums the sharded steps' own files.
packages="cmake g++ make libgtest-dev clang-14 libclang-rt-14-dev valgrind groff-base mandoc man-db
  dpkg-dev clang-tidy-14 clang-format-14 zlib1g-dev libzstd-dev pkg-config gzip zstd
  python3 python3-dev python3-venv python3-pip
  python3-setuptools python3-numpy python3-scipy python3-pandas python3-pytest python3-pytest-xdist
  pybind11-dev python3-matplotlib python3-distributed python3-tqdm libxxhash-dev
  python3-cryptography"
if [ "${1:-}" = bench ]; then packages="$packages libbenchmark-dev"; fi
missing=""
for package in $packages; do
  dpkg -s "$package" >/dev/null 2>&1 || missing="$missing $package"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages:$missing (install them with apt-get as root)" >&2
  exit 1
fi
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing
