#!/usr/bin/env bash
# Runs one libFuzzer target, or all of them, for SECONDS each:
#   scripts/fuzz.sh TARGET SECONDS      e.g. scripts/fuzz.sh open_hnsw 600
#   scripts/fuzz.sh all SECONDS
#   scripts/fuzz.sh list
# Builds the targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# in $TESSARK_BUILD_ROOT/fuzz (default build/fuzz), seeds each corpus with files
# and texts the library writes and with the inputs kept in fuzz/corpus/TARGET
# (among them every input that once found a fault), and keeps what the fuzzer
# finds in build/fuzz/corpus/TARGET. A crash stops that target with the fuzzer's
# report, fails the run, and leaves its input in build/fuzz/artifacts/TARGET/.
# TESSARK_FUZZ_JOBS (default 1) runs that many targets of "all" side by side.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:-}
seconds=${2:-60}
if [[ -z $target ]]; then
  sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi

packages=(clang libclang-rt-14-dev cmake ninja-build zlib1g-dev nlohmann-json3-dev)
missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}"
  else
    echo "missing packages: ${missing[*]} (run as root or install them)" >&2
    exit 1
  fi
fi

build=${TESSARK_BUILD_ROOT:-build}/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESSARK_FUZZ=ON -DTESSARK_BUILD_TESTS=OFF >/dev/null
mapfile -t all < "$build/fuzz/targets.txt"
if [[ $target == list ]]; then
  printf '%s\n' "${all[@]}"
  exit 0
fi
if [[ $target == all ]]; then
  targets=("${all[@]}")
else
  printf '%s\n' "${all[@]}" | grep -qx "$target" || {
    echo "unknown target '$target'; one of: ${all[*]}" >&2
    exit 2
  }
  targets=("$target")
fi
cmake --build "$build" -j "$(nproc)" --target fuzz_make_seeds "${targets[@]/#/fuzz_}"

seeds=$build/seeds
rm -rf "$seeds"
"$build/fuzz/fuzz_make_seeds" "$seeds" 2>/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# One target: its summary line is the last status line libFuzzer prints.
run_one() {
  local name=$1 corpus=$build/corpus/$1 artifacts=$build/artifacts/$1
  local log=$build/logs/$1.log
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  # New inputs go to the first directory only; the generated seeds and the
  # inputs kept in fuzz/corpus (past findings among them) are only read.
  local inputs=()
  [[ -d $seeds/$name ]] && inputs+=("$seeds/$name")
  [[ -d fuzz/corpus/$name ]] && inputs+=("fuzz/corpus/$name")
  # The library logs every open and save to stderr; -close_fd_mask=2 drops
  # those lines while libFuzzer and the sanitizers keep reporting.
  if "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$corpus" "${inputs[@]}" >"$log" 2>&1; then
    local last
    last=$(grep -E '^#[0-9]+' "$log" | tail -1)
    echo "$name: ${last}"
  else
    echo "$name: FAILED (log $log)" >&2
    tail -60 "$log" >&2
    return 1
  fi
}

jobs=${TESSARK_FUZZ_JOBS:-1}
status=0
for name in "${targets[@]}"; do
  if ((jobs <= 1)); then
    run_one "$name" || status=1
    continue
  fi
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || status=1; done
  run_one "$name" &
done
while (($(jobs -rp | wc -l) > 0)); do wait -n || status=1; done
exit $status
