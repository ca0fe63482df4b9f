#!/bin/sh
# Builds zevrin (installing CMake and a compiler first when they are missing,
# which needs root), merges the example source into a scratch copy of the example
# target, and shows what changed.
set -e
cd "$(dirname "$0")/.."
if ! command -v cmake >/dev/null || ! command -v c++ >/dev/null; then
  bash tools/install-deps.sh build
fi
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target zevrin >/dev/null
scratch=build/example
rm -rf "$scratch" && mkdir -p "$scratch"
cp build/default/src/zevrin examples/Zevrin.dat "$scratch/"
cp examples/target.ini "$scratch/target.ini"
"$scratch/zevrin" "examples/source.ini | $scratch/target.ini | examples/selection.txt | /SILENT"
echo "--- changes to $scratch/target.ini (line ends are CR LF) ---"
diff -u --label before --label after examples/target.ini "$scratch/target.ini" | tr -d '\r' || true
