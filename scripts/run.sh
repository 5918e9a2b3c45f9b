#!/usr/bin/env bash
# Installs what is missing, builds the program into build/ and starts kova (arguments are passed
# on). `scripts/run.sh --demo` runs scripts/demo.sh instead: kova with a test portal, no real one.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

if [[ "${1:-}" == --demo ]]; then
  shift
  exec bash scripts/demo.sh "$@"
fi

bash scripts/bootstrap.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target kova  # the program only; scripts/test.sh builds the tests

if ((EUID == 0)) && [[ -z "${QTWEBENGINE_DISABLE_SANDBOX:-}" ]]; then
  cat >&2 <<'TEXT'
run: kova is built (build/kova), but it is not started: the web engine's sandbox refuses to run as root.
run: start it as your own user: build/kova (wireproxy must sit next to it, in build/).
run: to try it as root anyway, in a throw-away setting only: QTWEBENGINE_DISABLE_SANDBOX=1 build/kova
TEXT
  exit 1
fi
exec build/kova "$@"
