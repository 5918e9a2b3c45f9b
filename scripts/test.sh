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
#
# Root makes it with `unshare -n`. An ordinary user makes it inside a user namespace of their own in
# which they are root (--map-root-user): the tests then see what they see in CI (uid 0), with root's
# capabilities over what that namespace owns only: its network (the portal-bounds test's interface),
# the mounts the file manager tests make (tmpfs, bind, FUSE), and the files of the ids it maps.
# --map-auto maps the user's subordinate ids (/etc/subuid, /etc/subgid, through newuidmap) as ids
# 1-65535 besides, so that the tests that act as another user (nobody, 65534) have one.
namespace_command=()
if unshare -n true 2>/dev/null; then
  namespace_command=(unshare -n)
elif unshare --map-auto --map-root-user -n true 2>/dev/null; then
  namespace_command=(unshare --map-auto --map-root-user -n)
elif unshare --map-root-user -n true 2>/dev/null; then
  namespace_command=(unshare --map-root-user -n)
  echo "test: no subordinate ids for $(id -un) (a range in /etc/subuid and /etc/subgid, and newuidmap of the" \
    "uidmap package): the tests that act as another user fail" >&2
else
  echo "test: no network namespace of the tests' own (not root, and no user namespace for an ordinary user" \
    "here): kova's ports are shared with this machine, and the tests that mount or need root fail" >&2
fi

in_private_network() {
  if ((${#namespace_command[@]} == 0)); then
    "$@"
    return
  fi
  "${namespace_command[@]}" bash -c 'ip link set lo up && echo 47799-47800 >/proc/sys/net/ipv4/ip_local_reserved_ports &&
    exec "$@"' bash "$@"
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
