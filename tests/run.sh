#!/usr/bin/env bash
# Every test of dyad, from a fresh machine: installs what the tests need
# (Debian's GoogleTest, valgrind, clang with LLVM's OpenMP runtime, and a
# virtual environment with the package), builds, and runs the C++ core tests
# (plain, under AddressSanitizer and UndefinedBehaviorSanitizer, and under
# ThreadSanitizer), the Python tests, and a valgrind leak check of the
# module. Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

PYTHON=${PYTHON:-python3.11}
BUILD=${DYAD_TEST_BUILD:-build/test}

step() { printf '\n==> %s\n' "$*"; }

step "system packages"
missing=()
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
command -v valgrind >/dev/null || missing+=(valgrind)
command -v clang++ >/dev/null || missing+=(clang)
# LLVM's OpenMP runtime and Archer, which tells ThreadSanitizer about OpenMP's
# synchronisation.
[ -n "$(ls /usr/lib/llvm-*/lib/libarcher.so 2>/dev/null)" ] || missing+=(libomp-dev)
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

step "virtual environment with dyad and its test tools"
"$PYTHON" -m venv "$BUILD/venv"
export PATH="$PWD/$BUILD/venv/bin:$PATH"
python -m pip install -q --disable-pip-version-check cmake ninja
python -m pip install -q --disable-pip-version-check ".[test]"

for variant in plain sanitized; do
  step "C++ core tests ($variant)"
  options=(-DDYAD_BUILD_TESTS=ON)
  [ "$variant" = sanitized ] && options+=(-DDYAD_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  cmake -S . -B "$BUILD/cpp-$variant" -G Ninja "${options[@]}" >/dev/null
  cmake --build "$BUILD/cpp-$variant"
  ctest --test-dir "$BUILD/cpp-$variant" --output-on-failure -j 2
done

step "C++ core tests (ThreadSanitizer)"
clang_lib="$(dirname "$(readlink -f "$(command -v clang++)")")/../lib"
CC=clang CXX=clang++ cmake -S . -B "$BUILD/cpp-threads" -G Ninja -DDYAD_BUILD_TESTS=ON \
  -DDYAD_THREAD_SANITIZER=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD/cpp-threads"
OMP_TOOL_LIBRARIES="$clang_lib/libarcher.so" \
  TSAN_OPTIONS="ignore_noninstrumented_modules=1 suppressions=$PWD/tests/cpp/tsan.supp" \
  ctest --test-dir "$BUILD/cpp-threads" --output-on-failure -j 2

step "Python tests"
python -m pytest tests/python

step "valgrind leak check of the extensions"
python tests/valgrind_leaks.py

step "all tests passed"
