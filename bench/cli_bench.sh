#!/usr/bin/env bash
# The `tessark` tool end to end: ingest rate on about 10 MB of prose with one
# job and with two (chunks/s and MB/s, wall clock), and the latency of a
# query from the command line, process start, open and embedding included.
#
#   bench/cli_bench.sh [TOOL] [CORPUS_DIR]
#
# TOOL defaults to build/bench/tools/tessark (built here when missing).
# CORPUS_DIR defaults to a copy of the plain-text documentation installed on
# this machine: README*, NEWS*, *.txt, *.md and *.rst under /usr/share/doc,
# gzip'd or not, in sorted path order up to MAX_MB (default 10) megabytes;
# FAQ collections and manual pages are left out. Files that are not UTF-8
# are skipped by the ingest itself, which reports them.
set -euo pipefail
cd "$(dirname "$0")/.."

tool=${1:-build/bench/tools/tessark}
corpus=${2:-}
max_bytes=$(( ${MAX_MB:-10} * 1000 * 1000 ))
queries=${QUERIES:-15}

if [[ ! -x $tool ]]; then
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARK_BUILD_TESTS=OFF >/dev/null
  cmake --build build/bench --target tessark_cli >/dev/null
  tool=build/bench/tools/tessark
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [[ -z $corpus ]]; then
  corpus=$work/corpus
  mkdir -p "$corpus"
  total=0
  n=0
  while IFS= read -r file; do
    ((total < max_bytes)) || break
    n=$((n + 1))
    out=$corpus/$(printf '%05d' "$n").txt
    case "$file" in
      *.gz) zcat -- "$file" >"$out" 2>/dev/null || { rm -f "$out"; continue; } ;;
      *) cp -- "$file" "$out" ;;
    esac
    total=$((total + $(stat -c %s "$out")))
  done < <(find /usr/share/doc -type f \( -name 'README*' -o -name 'NEWS*' -o -name '*.txt' \
      -o -name '*.md' -o -name '*.rst' -o -name '*.txt.gz' -o -name '*.md.gz' -o -name '*.rst.gz' \) \
      2>/dev/null | grep -vi -e faq -e debian-reference -e '/man/' | LC_ALL=C sort)
fi
bytes=$(find "$corpus" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
echo "corpus: $corpus, $(find "$corpus" -type f | wc -l) files, $bytes bytes"
echo "machine: $(nproc) cores, $(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -n1)"

now() { date +%s.%N; }

# Wall clock, and the CPU time of the process: on a shared machine the
# cores it actually got ((user + system) / wall) say how far two jobs could
# go beyond one.
for jobs in 1 2; do
  db=$work/db-$jobs
  line=$(/usr/bin/time -f '%e %U %S' -o "$work/time-$jobs" \
    "$tool" ingest --db "$db" --quiet --jobs "$jobs" "$corpus" 2>/dev/null)
  read -r wall user sys <"$work/time-$jobs"
  chunks=$(sed -n 's/.*pages, \([0-9]*\) chunks.*/\1/p' <<<"$line")
  awk -v t="$wall" -v u="$user" -v k="$sys" -v c="$chunks" -v b="$bytes" -v j="$jobs" 'BEGIN {
    printf "ingest --jobs %d: %d chunks in %.1f s wall: %.0f chunks/s, %.2f MB/s; CPU %.1f s, %.2f cores busy\n",
      j, c, t, c / t, b / 1e6 / t, u + k, (u + k) / t }'
  echo "  tool: $line"
done

db=$work/db-1
questions=("how do I configure the proxy" "license terms for redistribution"
  "what changed in this release" "build instructions for the library" "security fixes")
times=()
for ((i = 0; i < queries; i++)); do
  q=${questions[$((i % ${#questions[@]}))]}
  start=$(now)
  "$tool" query --db "$db" --top-k 10 "$q" >/dev/null 2>&1
  end=$(now)
  times+=("$(awk -v s="$start" -v e="$end" 'BEGIN {printf "%.1f", (e - s) * 1000}')")
done
printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR] = $1} END {
  printf "query from the command line (%d runs, top 10, hybrid, KG on): median %.1f ms, min %.1f ms, max %.1f ms\n",
    NR, a[int((NR + 1) / 2)], a[1], a[NR] }'
