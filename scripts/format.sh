#!/usr/bin/env bash
# Applies .clang-format to every C and C++ source of the project, or with
# --check only reports the files that differ (and fails).
set -euo pipefail
cd "$(dirname "$0")/.."

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.c' '*.cpp' '*.h')
else
  mapfile -t files < <(find include src tests bench tools examples python \
    \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) 2>/dev/null | sort)
fi

if [[ ${1:-} == "--check" ]]; then
  clang-format --dry-run --Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
