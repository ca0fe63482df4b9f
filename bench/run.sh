#!/bin/sh
# Builds zevrin, generates the benchmark inputs into build/bench/ and prints
# the results table (markdown) for the README's "Performance" section.
#
#   bench/run.sh            the full run (several minutes; crudini alone
#                           takes about a minute on the 70 MB pair)
#   bench/run.sh --quick    fewer pairs per figure, crudini once on 7 MB only
#
# Further options go to bench/bench.py (--pairs N, --seed N, --timeout S).
# Needs python3, cmake, a C++ compiler, crudini and GNU time; the last two
# are installed from Debian's packages when missing.
set -eu
cd "$(dirname "$0")/.."

missing=""
command -v crudini >/dev/null 2>&1 || missing="$missing crudini"
[ -x /usr/bin/time ] || missing="$missing time"
if [ -n "$missing" ]; then
    echo "installing:$missing" >&2
    if [ "$(id -u)" -eq 0 ]; then
        apt-get update -qq && apt-get install -y -qq $missing >&2
    else
        sudo apt-get update -qq && sudo apt-get install -y -qq $missing >&2
    fi
fi

cmake --preset default >&2
cmake --build --preset default --target zevrin >&2

exec python3 bench/bench.py --zevrin build/default/src/zevrin "$@"
