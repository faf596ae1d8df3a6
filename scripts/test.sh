#!/usr/bin/env bash
# The test suite: installs what it needs; runs the set-up script's own build (the README's first
# command: Release, tests off, into build/) and then builds the tests there too, running the
# integration and namespace tests on it; builds with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every CTest label there; builds the concurrency tests
# with ThreadSanitizer and runs them (label tsan); builds the fuzz targets with clang and
# libFuzzer and replays their corpora. Warnings are errors in every build here.
set -euo pipefail
cd "$(dirname "$0")/.."
./setup.sh --deps

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# Each step says when it starts, in seconds since the suite began.
step() { echo "== ${SECONDS} s: $*"; }

# The set-up script's build as a user runs it, so that a break of the README's first command
# fails here. Configured first with warnings as errors; its own configure keeps that setting.
step "the set-up script's build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAVELNET_TESTS=OFF \
    -DRAVELNET_WERROR=ON >/dev/null
./setup.sh --build
# The same Release build with its tests: only the test programs are added (optimised code
# meets warnings that the Debug build does not). The set-up script turns them off again.
step "the Release build's tests"
cmake -S . -B build -DRAVELNET_TESTS=ON >/dev/null
cmake --build build -j "$jobs"
# The one test that a sanitizer cannot host runs here: it takes every file descriptor on
# purpose, and the sanitizers' own checks need some.
ctest --test-dir build -R '^AcceptUnderEmfile\.' --output-on-failure --no-tests=error
# The multi-node tests on the optimised code that users run: real daemons in namespaces and
# the in-process networks (timing and inlining differ from the Debug build's).
step "the Release build's integration and namespace tests"
ctest --test-dir build -j "$jobs" -L 'integration|netns' --output-on-failure --no-tests=error

step "AddressSanitizer and UndefinedBehaviorSanitizer build"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRAVELNET_WERROR=ON \
    -DRAVELNET_SANITIZE=address,undefined -DRAVELNET_BENCH=ON >/dev/null
cmake --build build-asan -j "$jobs"
step "every test, sanitized"
ctest --test-dir build-asan -j "$jobs" --output-on-failure

step "ThreadSanitizer build and tests"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVELNET_WERROR=ON \
    -DRAVELNET_SANITIZE=thread -DRAVELNET_BENCH=OFF >/dev/null
tsan_targets=$(cmake --build build-tsan --target help | sed -n 's/^\(.*_tsan\): .*/\1/p' | tr '\n' ' ')
if [ -n "$tsan_targets" ]; then
    # shellcheck disable=SC2086
    cmake --build build-tsan -j "$jobs" --target $tsan_targets
    ctest --test-dir build-tsan -j "$jobs" --output-on-failure -L tsan --no-tests=ignore
fi

# The fuzz targets with clang, libFuzzer and both sanitizers: only they (and the core library
# they link) are built, not the tree. Every fuzz_<name> replays corpus/<name> once.
step "fuzz targets with clang, and their corpora"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRAVELNET_FUZZ=ON -DRAVELNET_TESTS=OFF -DRAVELNET_BENCH=OFF -DRAVELNET_WERROR=ON \
    -DRAVELNET_SANITIZE=address,undefined >/dev/null
fuzz_targets=$(cmake --build build-fuzz --target help |
    sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | grep -v '_replay$' | tr '\n' ' ')
[ -n "$fuzz_targets" ] || { echo "no fuzz targets found"; exit 1; }
# shellcheck disable=SC2086
cmake --build build-fuzz -j "$jobs" --target $fuzz_targets
for target in $fuzz_targets; do
    corpus=ravelnet/fuzz/corpus/${target#fuzz_}
    [ -d "$corpus" ] || { echo "$target has no corpus at $corpus"; exit 1; }
    "build-fuzz/ravelnet/fuzz/$target" -runs=0 "$corpus"
done
step "done"
