#!/usr/bin/env bash
# The classic and the mapped directory format side by side, with SQLite FTS5
# (Porter tokenizer, Debian's libsqlite3) over the same passages: open time,
# a query from a fresh process, disk and anonymous memory per chunk, hybrid
# query latency with the database open, a save after 1,000 inserts, and
# whether both formats rank alike. Figures and notes: bench/format.md.
#
#   bench/format_bench.sh            # 100k chunks
#   SIZES="100k 1m" bench/format_bench.sh
#
# Environment:
#   TESSARK_FORMAT_BENCH_DIR  work directory (default /tmp/tessark-format-bench);
#                             data, built directories and results are kept
#                             there, so a second run reuses what the first built
#   TESSARK_BENCH_BUILD       build directory (default build/bench-format)
#   SIZES                     "100k", "1m" or both (default 100k)
#   RUNS                      fresh processes per open / query figure (default 9)
#   PHASE_RUNS                runs per open with its log lines stamped (default 5)
#   QUERY_RUNS                processes asking the 1,000 questions (default 3)
#   SAVE_RUNS                 saves after 1,000 inserts, each on a fresh copy (default 5)
#   BUILD_THREADS             threads inserting while building (default 1)
#   SKIP_BUILD                1: use the programs already built (same library as before)
#   MAX_BYTES                 bytes per documentation file (default 50000)
#   DOC_PACKAGES              Debian documentation packages installed when this
#                             machine's documentation gives fewer passages than
#                             needed (default "git-doc debian-policy")
#
# Data: bench/text_passages.sh over /usr/share/doc (MAX_BYTES per file). Line
# n of its output is held out when n is a multiple of 10; the first 100,000
# other lines are the stored passages. The 1,000 questions are 3 to 6 words
# drawn from held-out passages (format_bench questions, seed 7); the save
# figure inserts the last 1,000 held-out passages. 1m is the 100,000 passages
# ten times, copy c > 0 with " (copy c)" appended. Documents are 20 passages,
# pages 5 (item i: document i / 20 + 1, page (i % 20) / 5 + 1).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

work=${TESSARK_FORMAT_BENCH_DIR:-/tmp/tessark-format-bench}
build=${TESSARK_BENCH_BUILD:-build/bench-format}
sizes=${SIZES:-100k}
runs=${RUNS:-9}
phase_runs=${PHASE_RUNS:-5}
query_runs=${QUERY_RUNS:-3}
save_runs=${SAVE_RUNS:-5}
build_threads=${BUILD_THREADS:-1}
max_bytes=${MAX_BYTES:-50000}
doc_packages=${DOC_PACKAGES:-git-doc debian-policy}
vocab=$repo/data/vocab.txt
stored_count=${STORED:-100000}  # fewer only to try the script out

install_missing() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$pkg")
  done
  ((${#missing[@]})) || return 0
  if [[ $(id -u) -ne 0 ]]; then
    echo "format_bench.sh: missing packages (run as root to install): ${missing[*]}" >&2
    return 1
  fi
  apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null
}

install_missing cmake ninja-build g++ libbenchmark-dev libsqlite3-dev python3 zlib1g-dev \
  nlohmann-json3-dev

# SKIP_BUILD=1 keeps the programs of the last build, so that later runs
# measure the same library; the source they were built from is noted.
if [[ ${SKIP_BUILD:-0} != 1 || ! -x $build/bench/format_bench ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARK_BUILD_BENCH=ON \
    -DTESSARK_BUILD_TESTS=OFF >/dev/null
  ninja -C "$build" -j "${JOBS:-1}" format_bench fts5_bench tessark_cli >/dev/null
  echo "commit $(git rev-parse --short HEAD 2>/dev/null || echo '?')," \
    "uncommitted changes to src/ include/ hashed $(git diff HEAD -- src include 2>/dev/null |
      sha256sum | cut -c 1-12), built $(date -u '+%Y-%m-%d %H:%M UTC')" >"$build/bench/format_bench.source"
fi
fb=$repo/$build/bench/format_bench
fts=$repo/$build/bench/fts5_bench
cli=$repo/$build/tools/tessark

mkdir -p "$work"
cd "$work"
results=$work/results
mkdir -p "$results"

# ---- data ----------------------------------------------------------------------
make_passages() {
  MAX_BYTES=$max_bytes bash "$repo/bench/text_passages.sh" >passages.txt.tmp
  mv passages.txt.tmp passages.txt
}
if [[ ! -s passages.txt ]]; then
  make_passages
  if (($(awk 'NR % 10 != 0' passages.txt | wc -l) < stored_count)); then
    echo "format_bench.sh: too few passages in /usr/share/doc; installing $doc_packages" >&2
    # shellcheck disable=SC2086
    install_missing $doc_packages
    make_passages
  fi
fi
if [[ ! -s stored.txt ]]; then
  awk -v n="$stored_count" 'NR % 10 != 0 && ++k <= n' passages.txt >stored.txt
  awk 'NR % 10 == 0' passages.txt >held.txt
  tail -n 1000 held.txt >new.txt
  "$fb" questions --held-out=held.txt --count=1000 --seed=7 >questions.txt
fi
(($(wc -l <stored.txt) == stored_count)) || {
  echo "format_bench.sh: only $(wc -l <stored.txt) passages; set MAX_BYTES higher" >&2
  exit 1
}
question=$(head -n 1 questions.txt)
kg_question=${KG_QUESTION:-how do I configure the network interface}

{
  echo "machine: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p' | head -n1)," \
    "$(free -g | awk '/^Mem:/ {print $2}') GiB, kernel $(uname -r)"
  echo "data: $(wc -l <passages.txt) passages from $(wc -l <stored.txt) stored," \
    "$(sort -u stored.txt | wc -l) distinct, $(wc -c <stored.txt) bytes with newlines;" \
    "$(wc -l <held.txt) held out"
  echo "question for the fresh processes: $question"
  echo "library: $(cat "$repo/$build/bench/format_bench.source" 2>/dev/null || echo '?')"
} | tee "$results/data.txt"

# Sum of the sizes of the files in a directory.
dir_bytes() { find "$1" -maxdepth 1 -type f -printf '%s\n' | awk '{s += $1} END {print s}'; }

load() { cut -d ' ' -f 1-3 /proc/loadavg; }

# A copy of a directory whose files are hard links, less the files named.
linked_copy() {
  local from=$1 to=$2
  shift 2
  rm -rf "$to"
  mkdir -p "$to"
  ln "$from"/* "$to"/
  local name
  for name in "$@"; do rm -f "$to/$name"; done
}

for size in $sizes; do
  case $size in
    100k) copies=1 ;;
    1m) copies=10 ;;
    *) echo "format_bench.sh: unknown size $size" >&2; exit 2 ;;
  esac
  chunks=$((stored_count * copies))
  mkdir -p "$size"
  out=$results/$size
  mkdir -p "$out"

  # ---- build (kept between runs) ------------------------------------------------
  if [[ ! -e $size/classic.done ]]; then
    rm -rf "$size/classic" "$size/classic.tmp" "$size/mapped" "$size/mapped.done"
    mkdir -p "$size/classic.tmp"
    echo "building $size/classic ($chunks chunks)..." >&2
    "$fb" build --dir="$size/classic.tmp" --passages=stored.txt --vocab="$vocab" \
      --copies="$copies" --threads="$build_threads" 2>"$size/build.log" | tee "$out/build.json"
    mv "$size/classic.tmp" "$size/classic"
    touch "$size/classic.done"
  fi
  if [[ ! -e $size/mapped.done ]]; then
    rm -rf "$size/mapped" "$size/mapped.tmp"
    cp -a "$size/classic" "$size/mapped.tmp"
    sync
    "$fb" upgrade --dir="$size/mapped.tmp" 2>"$size/upgrade.log" | tee "$out/upgrade.json"
    mv "$size/mapped.tmp" "$size/mapped"
    touch "$size/mapped.done"
  fi
  if [[ ! -e $size/fts5.done ]]; then
    echo "building $size/fts5.db..." >&2
    "$fts" build --db="$size/fts5.db" --passages=stored.txt --copies="$copies" |
      tee "$out/fts5_build.json"
    touch "$size/fts5.done"
  fi

  # Both directories must load cleanly with the library as built now.
  for f in classic mapped; do
    "$cli" verify --db "$size/$f" >"$out/verify-$f.txt" 2>&1 || {
      echo "format_bench.sh: $size/$f does not verify:" >&2
      cat "$out/verify-$f.txt" >&2
      exit 1
    }
  done

  # ---- disk ------------------------------------------------------------------------
  {
    for f in classic mapped; do
      for file in "$size/$f"/*; do
        printf '{"command":"file","format":"%s","name":"%s","bytes":%s}\n' "$f" \
          "$(basename "$file")" "$(stat -c %s "$file")"
      done
      printf '{"command":"disk","format":"%s","bytes":%s,"chunks":%s}\n' "$f" \
        "$(dir_bytes "$size/$f")" "$chunks"
    done
    printf '{"command":"disk","format":"fts5","bytes":%s,"chunks":%s}\n' \
      "$(stat -c %s "$size/fts5.db")" "$chunks"
  } >"$out/disk.jsonl"

  # Warm page cache for everything below.
  cat "$size"/classic/* "$size"/mapped/* "$size/fts5.db" >/dev/null

  # ---- open --------------------------------------------------------------------------
  echo "open, $size (load $(load))..." >&2
  : >"$out/open.jsonl"
  for f in classic mapped; do
    "$fb" open --dir="$size/$f" >/dev/null 2>&1  # one untimed open first
    for ((i = 0; i < runs; i++)); do
      "$fb" open --dir="$size/$f" 2>/dev/null >>"$out/open.jsonl"
    done
  done
  "$fts" open --db="$size/fts5.db" >/dev/null
  for ((i = 0; i < runs; i++)); do "$fts" open --db="$size/fts5.db" >>"$out/open.jsonl"; done

  # Phases: the open's log lines stamped, on the full directories and on
  # copies without the knowledge graph's file or the keyword index's.
  linked_copy "$size/classic" "$size/classic-nokg" kg.bin
  linked_copy "$size/mapped" "$size/mapped-nokg" kg.bin entities.bin
  linked_copy "$size/mapped" "$size/mapped-nokeywords" keywords.bin
  : >"$out/phases.jsonl"
  for variant in classic mapped classic-nokg mapped-nokg mapped-nokeywords; do
    for ((i = 0; i < phase_runs; i++)); do
      "$fb" open --dir="$size/$variant" --phases 2>/dev/null |
        sed "s/^{/{\"variant\":\"$variant\",/" >>"$out/phases.jsonl"
    done
  done
  rm -rf "$size/classic-nokg" "$size/mapped-nokg" "$size/mapped-nokeywords"

  # ---- one question from a fresh process (100k) ------------------------------------
  if [[ $size == 100k ]]; then
    echo "fresh-process queries, $size (load $(load))..." >&2
    : >"$out/fresh.jsonl"
    fresh() {
      local label=$1
      shift
      "$fb" spawn --runs=1 -- "$@" >/dev/null  # warm-up
      "$fb" spawn --runs="$runs" -- "$@" | sed "s/^{/{\"label\":\"$label\",/" >>"$out/fresh.jsonl"
    }
    for f in classic mapped; do
      fresh "tessark query $f" "$cli" query --db "$size/$f" --vocab "$vocab" "$question"
      # One that names entities, so that the knowledge graph's rows are read.
      fresh "tessark query $f, a question naming entities" "$cli" query --db "$size/$f" \
        --vocab "$vocab" "$kg_question"
      fresh "format_bench query1 $f" "$fb" query1 --dir="$size/$f" --vocab="$vocab" \
        --question="$question"
    done
    fresh "fts5_bench query1" "$fts" query1 --db="$size/fts5.db" --question="$question"
    # What each process did inside, for the notes.
    for f in classic mapped; do
      "$fb" query1 --dir="$size/$f" --vocab="$vocab" --question="$question" 2>/dev/null |
        sed "s/^{/{\"format\":\"$f\",/" >>"$out/fresh.jsonl"
    done
    "$fts" query1 --db="$size/fts5.db" --question="$question" >>"$out/fresh.jsonl"
  fi

  # ---- queries with the database open, and memory --------------------------------
  echo "queries, $size (load $(load))..." >&2
  : >"$out/query.jsonl"
  for ((i = 0; i < query_runs; i++)); do
    for f in classic mapped; do
      "$fb" query --dir="$size/$f" --vocab="$vocab" --questions=questions.txt 2>/dev/null \
        >>"$out/query.jsonl"
    done
    "$fts" query --db="$size/fts5.db" --questions=questions.txt >>"$out/query.jsonl"
  done

  # ---- save after 1,000 inserts (100k) ----------------------------------------------
  if [[ $size == 100k ]]; then
    echo "saves, $size (load $(load))..." >&2
    : >"$out/save.jsonl"
    for ((i = 0; i < save_runs; i++)); do
      for f in classic mapped; do
        rm -rf "$size/save-copy"
        cp -a "$size/$f" "$size/save-copy"
        sync
        "$fb" save --dir="$size/save-copy" --vocab="$vocab" --passages=new.txt 2>/dev/null \
          >>"$out/save.jsonl"
        rm -rf "$size/save-copy"
      done
    done
  fi

  # ---- rankings ---------------------------------------------------------------------
  echo "rankings, $size..." >&2
  "$fb" compare --a="$size/classic" --b="$size/mapped" --vocab="$vocab" \
    --questions=questions.txt --count=200 2>/dev/null | tee "$out/compare.json"
  echo "done $size (load $(load))" >&2
done

# shellcheck disable=SC2086 # one argument per size
python3 "$repo/bench/format_table.py" "$results" $sizes
