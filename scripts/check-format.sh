#!/usr/bin/env bash
# Fails when a tracked C++ source differs from what clang-format would write.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.h' | grep -v -E '^(desktop/frontend/node_modules)/')
[ ${#files[@]} -eq 0 ] && exit 0
clang-format --dry-run --Werror "${files[@]}"
echo "formatting ok (${#files[@]} files)"
