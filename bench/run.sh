#!/bin/sh
# Builds zevrin, generates the benchmark inputs into build/bench/ and prints
# the results table (markdown) for bench/README.md.
#
#   bench/run.sh            the full run (several minutes; crudini alone
#                           takes about a minute on the 70 MB pair)
#   bench/run.sh --quick    fewer pairs per figure, crudini once on 7 MB only
#
# Further options go to bench/bench.py (--pairs N, --seed N, --timeout S).
# Needs python3, cmake, a C++ compiler, crudini and GNU time, which
# tools/install-deps.sh installs (as root) when they are missing.
set -eu
cd "$(dirname "$0")/.."

bash tools/install-deps.sh >&2

cmake --preset default >&2
cmake --build --preset default --target zevrin >&2
# The floor program: what any streaming merge must do at least.
mkdir -p build/bench
# Linked as zevrin is (the C++ library inside), so that both start alike.
c++ -O2 -static-libstdc++ -static-libgcc -o build/bench/floor bench/floor.cpp >&2

exec python3 bench/bench.py --zevrin build/default/src/zevrin --floor build/bench/floor "$@"
