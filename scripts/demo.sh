#!/usr/bin/env bash
# Builds the library if needed and runs the quickstart example on the bundled
# text: inserts a small document and answers three questions about it.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TESSARK_DEMO_BUILD:-build/demo}
if ! command -v cmake >/dev/null || ! command -v ninja >/dev/null; then
  if [[ $(id -u) -eq 0 ]]; then
    apt-get update -qq && apt-get install -y -qq cmake ninja-build g++ gcc
  else
    echo "cmake and ninja are needed (apt-get install cmake ninja-build g++)" >&2
    exit 1
  fi
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target quickstart >/dev/null

data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
# The library logs each load and save on stderr; the demo shows the answers.
"$build/examples/quickstart" "$data" data/vocab.txt examples/data/lindqvist_observatory.txt 2>/dev/null
