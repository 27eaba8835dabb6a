#!/usr/bin/env bash
# Installs the built tree into a scratch prefix, then builds the C examples
# against it twice: with pkg-config and plain gcc -std=c99 -Werror, and as a
# CMake project through find_package(Tessark), and runs the installed tessark
# tool on the sample text.
set -euo pipefail
build_dir=$1
prefix=$2
source_dir=$3
cc=${CC:-gcc}

rm -rf "$prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null

libdir=$(find "$prefix" -name 'libtessark_shared.so' -printf '%h\n' | head -n1)
export PKG_CONFIG_PATH="$libdir/pkgconfig"
export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
test -f "$prefix/include/tessark.h"
test -f "$PKG_CONFIG_PATH/tessark.pc"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for example in "$source_dir"/examples/*.c; do
  name=$(basename "$example" .c)
  # shellcheck disable=SC2046
  "$cc" -std=c99 -Wall -Wextra -Werror $(pkg-config --cflags tessark) "$example" \
    -o "$work/$name" $(pkg-config --libs tessark)
done

mkdir -p "$work/data"
"$work/lifecycle" "$work/data"
for file in records.bin texts.bin vectors.bin graph.bin keywords.bin objects.bin relations.bin; do
  test -f "$work/data/$file" || { echo "missing $file after save" >&2; exit 1; }
done

mkdir -p "$work/data-objects" "$work/phone" "$work/laptop"
"$work/objects" "$work/data-objects" >/dev/null
"$work/two_devices" "$work/phone" "$work/laptop" "$prefix/share/tessark/vocab.txt" >/dev/null

# A program that names no vocabulary gets the installed one, which
# pkg-config names too.
test -f "$(pkg-config --variable=vocab tessark)"
cat >"$work/default_vocab.c" <<'EOF_C'
#include <tessark.h>
int main(void) {
  float v[384];
  tsrk_embedder* e = tsrk_embedder_create("none", NULL, 0);
  int ok = e != NULL && tsrk_embed_text(e, "the installed vocabulary", v) == TSRK_OK;
  tsrk_embedder_destroy(e);
  return ok ? 0 : 1;
}
EOF_C
# shellcheck disable=SC2046
"$cc" -std=c99 -Werror $(pkg-config --cflags tessark) "$work/default_vocab.c" \
  -o "$work/default_vocab" $(pkg-config --libs tessark)
"$work/default_vocab" 2>/dev/null || { echo "NULL did not find the installed vocabulary" >&2; exit 1; }

# The installed tool finds the library through its run path and the
# vocabulary under share/tessark.
tool="$prefix/bin/tessark"
test -x "$tool" || { echo "tessark tool not installed" >&2; exit 1; }
env -u LD_LIBRARY_PATH "$tool" ingest --db "$work/tool-db" --quiet "$source_dir/examples/data" \
  2>/dev/null | grep -q '^ingested 3 files'
env -u LD_LIBRARY_PATH "$tool" query --db "$work/tool-db" --top-k 1 "storm surge warning" \
  2>/dev/null | grep -q 'reading_tide_tables.md'
env -u LD_LIBRARY_PATH "$tool" verify --db "$work/tool-db" >/dev/null 2>&1

cmake -S "$source_dir/tests/install/consumer" -B "$work/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DEXAMPLE_SOURCE="$source_dir/examples/lifecycle.c" >/dev/null
cmake --build "$work/consumer" >/dev/null
mkdir -p "$work/data2"
"$work/consumer/lifecycle" "$work/data2"
echo "install_test: installed tree builds and runs the examples and the tessark tool"
