#!/usr/bin/env bash
# The test suite: installs what it needs, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every CTest label there, then builds the concurrency
# tests with ThreadSanitizer and runs them (label tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
./setup.sh --deps

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DRAVELNET_SANITIZE=address,undefined -DRAVELNET_BENCH=ON >/dev/null
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan -j "$jobs" --output-on-failure

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRAVELNET_SANITIZE=thread -DRAVELNET_BENCH=OFF >/dev/null
tsan_targets=$(cmake --build build-tsan --target help | sed -n 's/^\(.*_tsan\): .*/\1/p' | tr '\n' ' ')
if [ -n "$tsan_targets" ]; then
    # shellcheck disable=SC2086
    cmake --build build-tsan -j "$jobs" --target $tsan_targets
    ctest --test-dir build-tsan -j "$jobs" --output-on-failure -L tsan --no-tests=ignore
fi
