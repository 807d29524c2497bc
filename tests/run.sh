#!/usr/bin/env bash
# Every test of dyad, from a fresh machine: installs what the tests need
# (Debian's GoogleTest and valgrind, a virtual environment with the package),
# builds, and runs the C++ core tests (plain, then under AddressSanitizer and
# UndefinedBehaviorSanitizer), the Python module tests, and a valgrind leak
# check of the module. Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

PYTHON=${PYTHON:-python3.11}
BUILD=${DYAD_TEST_BUILD:-build/test}

step() { printf '\n==> %s\n' "$*"; }

step "system packages"
missing=()
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
command -v valgrind >/dev/null || missing+=(valgrind)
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

step "Python module tests"
python -m pytest tests/python

step "valgrind leak check of the module"
python tests/valgrind_leaks.py

step "all tests passed"
