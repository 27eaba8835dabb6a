#!/usr/bin/env bash
# Builds the library and the `tessark` tool if needed, ingests the bundled
# sample text (examples/data) into a fresh data directory, and asks three
# questions about it.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TESSARK_DEMO_BUILD:-build/demo}
# The tool reads gzip'd files with zlib and JSON with nlohmann's header.
if ! command -v cmake >/dev/null || ! command -v ninja >/dev/null ||
  [[ ! -f /usr/include/zlib.h || ! -f /usr/include/nlohmann/json.hpp ]]; then
  if [[ $(id -u) -eq 0 ]]; then
    apt-get update -qq &&
      apt-get install -y -qq cmake ninja-build g++ gcc zlib1g-dev nlohmann-json3-dev
  else
    echo "cmake, ninja, zlib and nlohmann-json are needed" \
      "(apt-get install cmake ninja-build g++ zlib1g-dev nlohmann-json3-dev)" >&2
    exit 1
  fi
fi
echo "== building (first run takes a few minutes)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target tessark_cli >/dev/null
tessark=$build/tools/tessark

data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT

# The library logs each load and save on standard error; the ingest keeps
# them so that its progress bar shows, the questions drop them.
echo "== tessark ingest --db $data/db examples/data"
"$tessark" ingest --db "$data/db" examples/data

for question in "When was the tide observatory founded, and by whom?" \
                "Why does the ferry wait in the outer harbour?" \
                "How much can a storm surge raise the water?"; do
  echo
  echo "== tessark query --top-k 3 \"$question\""
  "$tessark" query --db "$data/db" --top-k 3 "$question" 2>/dev/null
done
echo
echo "More: '$tessark --help', and the two-minute tour in README.md."
