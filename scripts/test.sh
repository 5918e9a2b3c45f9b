#!/usr/bin/env bash
# The one test command: installs what is missing, builds into build/, runs every test (the GUI and
# end-to-end ones inside a private test desktop), then builds the Qt-free code with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-asan/ and runs the unit tests there. Exits non-zero on any failure.
# CTEST_PARALLEL_LEVEL in the environment runs tests in parallel.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/bootstrap.sh --test

# Every C++ file is in the project's format.
if ! git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror; then
  echo "test: some files are not formatted: run clang-format -i on them" >&2
  exit 1
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_WERROR=ON
cmake --build build

# Tests that start kova bind its fixed ports (47799, 47800), and the browser-sharing unit tests bind
# 47800 too. Where we may, every test runs in a network namespace of its own, with those two ports kept
# out of the range the kernel picks outgoing ports from: no other program on the machine (a kova the
# developer is running, say), and no connection the tests themselves open, can hold them.
in_private_network() {
  if unshare -n true 2>/dev/null; then
    unshare -n bash -c 'ip link set lo up && echo 47799-47800 >/proc/sys/net/ipv4/ip_local_reserved_ports &&
      exec "$@"' bash "$@"
  else
    "$@"
  fi
}

failed=0
in_private_network bash scripts/test-session.sh ctest --test-dir build --output-on-failure || failed=1

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_GUI=OFF -DKOVA_SANITIZE=ON -DKOVA_WERROR=ON
cmake --build build-asan
# These run outside the test desktop, so they get a throw-away HOME and XDG folders of their own: a
# sound client, for one, keeps its cookie under the user's configuration folder.
unit_home=$(mktemp -d "${TMPDIR:-/tmp}/kova-unit-home.XXXXXX")
trap 'rm -rf "$unit_home"' EXIT
HOME="$unit_home" XDG_CONFIG_HOME="$unit_home/.config" XDG_DATA_HOME="$unit_home/.local/share" \
  XDG_CACHE_HOME="$unit_home/.cache" XDG_STATE_HOME="$unit_home/.local/state" \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  in_private_network ctest --test-dir build-asan --output-on-failure || failed=1

if ((failed)); then
  echo "test: some tests failed (see above)" >&2
  exit 1
fi
