#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them: all of them, or the
# ones named on the command line (e.g. bench/run.sh storage_bench).
# Extra flags for the programs go after "--".
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ libbenchmark-dev libhnswlib-dev zlib1g-dev nlohmann-json3-dev)
missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})) && [[ $(id -u) -eq 0 ]]; then
  apt-get update -qq && apt-get install -y -qq "${missing[@]}"
fi

build=${TESSARK_BENCH_BUILD:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARK_BUILD_BENCH=ON \
  -DTESSARK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

names=()
extra=()
seen_dashes=0
for arg in "$@"; do
  if [[ $arg == "--" ]]; then seen_dashes=1; continue; fi
  if ((seen_dashes)); then extra+=("$arg"); else names+=("$arg"); fi
done
if ((${#names[@]} == 0)); then
  for program in "$build"/bench/*_bench; do names+=("$(basename "$program")"); done
fi
for name in "${names[@]}"; do
  echo "== $name"
  "$build/bench/$name" "${extra[@]}"
done
