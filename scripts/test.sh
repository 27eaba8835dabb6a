#!/usr/bin/env bash
# Everything CI checks: the formatting of every source file, a release build
# with all tests, the same tests under AddressSanitizer +
# UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer, and
# a short run of every fuzz target (scripts/fuzz.sh). Installs missing build
# dependencies when run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ gcc pkg-config libgtest-dev libgmock-dev zlib1g-dev nlohmann-json3-dev clang-format
  python3 python3-venv python3-pytest python3-numpy clang libclang-rt-14-dev)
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

build_root=${TESSARK_BUILD_ROOT:-build}
jobs=$(nproc)

configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DTESSARK_BUILD_TESTS=ON "$@"
  cmake --build "$dir" -j "$jobs"
}

echo "== formatting (.clang-format)"
scripts/format.sh --check

echo "== release build"
# Warnings fail the build here: the tree is kept free of them.
configure_and_build "$build_root/release" -DCMAKE_BUILD_TYPE=Release -DTESSARK_WERROR=ON
ctest --test-dir "$build_root/release" --output-on-failure -j "$jobs"

echo "== Python package over the release library"
# Debian's interpreter, whatever python3 comes first on PATH: pytest and numpy
# are its packages. The venv sees them; pip installs offline (--no-index), and
# TESSARK_LIBRARY makes the package bundle this build instead of building its own.
python_venv="$build_root/python-venv"
rm -rf "$python_venv"
/usr/bin/python3 -m venv --system-site-packages "$python_venv"
TESSARK_LIBRARY="$(cd "$build_root/release" && pwd)/libtessark_shared.so" \
  "$python_venv/bin/pip" install --quiet --no-index ./python
"$python_venv/bin/python" -m pytest -q -p no:cacheprovider python/tests

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
configure_and_build "$build_root/asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARK_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$build_root/asan" --output-on-failure -j "$jobs"

echo "== ThreadSanitizer build (concurrency tests)"
configure_and_build "$build_root/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARK_TSAN=ON
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir "$build_root/tsan" --output-on-failure -j "$jobs" -R 'Concurren'

echo "== fuzz targets (${TESSARK_FUZZ_SECONDS:-20} s each, AddressSanitizer + UndefinedBehaviorSanitizer)"
TESSARK_BUILD_ROOT=$build_root TESSARK_FUZZ_JOBS=$jobs \
  scripts/fuzz.sh all "${TESSARK_FUZZ_SECONDS:-20}"
