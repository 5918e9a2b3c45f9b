#!/usr/bin/env bash
# Installs what is missing, builds into build/ and starts kova (arguments are passed on).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/bootstrap.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build

if ((EUID == 0)) && [[ -z "${QTWEBENGINE_DISABLE_SANDBOX:-}" ]]; then
  echo "run: note: the web engine's sandbox refuses to run as root; run kova as a normal user" >&2
fi
exec build/kova "$@"
