#!/usr/bin/env bash
# Runs a command inside a private test desktop and returns its exit code:
#   - a fresh Xvfb (1920x1080, 24 bit) on a free display, with openbox as window manager;
#   - a private D-Bus session bus (scripts/session-bus.conf) that starts no services by itself:
#     what the session offers is started here, so nothing of the user's (their keyring, dconf) is
#     ever started on it;
#   - gnome-keyring-daemon on that bus, its login keyring created with a test password and
#     unlocked (kept in this session's own folder, never in the user's keyrings);
#   - the accessibility bus launcher on that bus;
#   - a throw-away HOME with its XDG folders and a fresh XDG_RUNTIME_DIR (0700), and GSettings on
#     its keyfile backend there (never the user's dconf);
#   - KOVA_TEST_DESKTOP, the session's folder: tests that use the bus, the keyring or GSettings
#     check it (with the bus address kept there) before they start.
# Everything started here is stopped when the command ends.
#
#   usage: scripts/test-session.sh CMD [ARGS...]
# shellcheck disable=SC2317  # functions run from traps and from wait_until
set -euo pipefail

if (($# == 0)); then
  echo "usage: $0 CMD [ARGS...]" >&2
  exit 2
fi

readonly keyring_password=testpass
scripts_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly scripts_dir
readonly start_timeout_s=20

session_dir=$(mktemp -d "${TMPDIR:-/tmp}/kova-session.XXXXXX")
started_pids=()  # in start order; stopped in reverse

log() { echo "test-session: $*" >&2; }

stop_pid() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local i
  for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do
    stop_pid "${started_pids[i]}"
  done
  rm -rf "$session_dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Shows a helper's log and gives up.
fail_start() {
  local what=$1 logfile=$2
  log "$what did not start"
  if [[ -s "$logfile" ]]; then
    sed 's/^/  | /' "$logfile" >&2
  fi
  exit 1
}

# wait_until PID CMD...: polls until CMD succeeds; fails when process PID dies first or time runs out.
wait_until() {
  local pid=$1 i
  shift
  for ((i = 0; i < start_timeout_s * 20; i++)); do
    if "$@"; then
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

start_runtime_dir() {
  export XDG_RUNTIME_DIR="$session_dir/runtime"
  mkdir -m 0700 "$XDG_RUNTIME_DIR"
}

# Everything started here, and the command, see a home of the session's own; GSettings keeps its
# values in a file there.
make_home() {
  export HOME="$session_dir/home"
  export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
  export XDG_STATE_HOME="$HOME/.local/state"
  export GSETTINGS_BACKEND=keyfile
  mkdir -m 0700 "$HOME"
}

start_xvfb() {
  local display_file="$session_dir/display"
  : >"$display_file"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$display_file" >"$session_dir/xvfb.log" 2>&1 &
  started_pids+=($!)
  # Xvfb writes the display number it chose once it accepts connections.
  wait_until "$!" grep -qx '[0-9][0-9]*' "$display_file" || fail_start Xvfb "$session_dir/xvfb.log"
  DISPLAY=":$(tr -d '[:space:]' <"$display_file")"
  export DISPLAY
  unset WAYLAND_DISPLAY
}

# openbox with its usual configuration, less its PrintScreen bindings: the desktop's own key would
# otherwise be held by the window manager, and kova runs without it then.
openbox_config() {
  local config="$session_dir/openbox-rc.xml"
  sed -e '/<keybind key="Print">/,/<\/keybind>/d' -e '/<keybind key="A-Print">/,/<\/keybind>/d' \
    /etc/xdg/openbox/rc.xml >"$config"
  echo "$config"
}

# openbox runs its start-up command once it has set itself up (its bindings, the screen's
# properties, the windows already there), a moment after it names itself on the root window.
start_window_manager() {
  openbox --sm-disable --config-file "$(openbox_config)" --startup "touch '$session_dir/openbox-ready'" \
    >"$session_dir/openbox.log" 2>&1 &
  started_pids+=($!)
  wait_until "$!" window_manager_running || fail_start openbox "$session_dir/openbox.log"
}

window_manager_running() {
  [[ -e "$session_dir/openbox-ready" ]] &&
    timeout 5 xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"
}

start_session_bus() {
  local address_file="$session_dir/bus-address"
  : >"$address_file"
  dbus-daemon --config-file="$scripts_dir/session-bus.conf" --nofork --nopidfile --print-address=3 \
    3>"$address_file" >"$session_dir/dbus.log" 2>&1 &
  started_pids+=($!)
  wait_until "$!" test -s "$address_file" || fail_start dbus-daemon "$session_dir/dbus.log"
  DBUS_SESSION_BUS_ADDRESS="$(head -n 1 "$address_file")"
  export DBUS_SESSION_BUS_ADDRESS
}

bus_name_has_owner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}

# The keyring daemon keeps its files under its own HOME and XDG_DATA_HOME inside this session's
# folder; the command itself does not see these two variables changed.
start_keyring() {
  local home="$session_dir/keyring-home"
  mkdir -m 0700 "$home"
  printf '%s' "$keyring_password" |
    env HOME="$home" XDG_DATA_HOME="$home/data" \
      gnome-keyring-daemon --foreground --unlock --components=secrets >"$session_dir/keyring.log" 2>&1 &
  started_pids+=($!)
  wait_until "$!" bus_name_has_owner org.freedesktop.secrets ||
    fail_start gnome-keyring-daemon "$session_dir/keyring.log"
  check_keyring
}

# A store and a lookup through the Secret Service must work without any prompt.
check_keyring() {
  local value
  if ! printf 'probe-value' | timeout 10 secret-tool store --label="test session probe" kova-test-session probe; then
    fail_start "the unlocked keyring (secret-tool store failed)" "$session_dir/keyring.log"
  fi
  value=$(timeout 10 secret-tool lookup kova-test-session probe || true)
  if [[ "$value" != probe-value ]]; then
    fail_start "the unlocked keyring (secret-tool lookup gave '$value')" "$session_dir/keyring.log"
  fi
  timeout 10 secret-tool clear kova-test-session probe || true
}

# The accessibility bus, which Qt programs and screen readers ask the session bus for.
start_accessibility_bus() {
  /usr/libexec/at-spi-bus-launcher >"$session_dir/at-spi.log" 2>&1 &
  started_pids+=($!)
  wait_until "$!" bus_name_has_owner org.a11y.Bus || fail_start at-spi-bus-launcher "$session_dir/at-spi.log"
}

start_runtime_dir
make_home
start_xvfb
start_window_manager
start_session_bus
start_keyring
start_accessibility_bus
export KOVA_TEST_DESKTOP="$session_dir"
if ((EUID == 0)); then
  # Chromium's sandbox refuses to run as root; only tests and CI run as root (or as the root of the
  # user namespace scripts/test.sh makes for an ordinary user).
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
log "DISPLAY=$DISPLAY, keyring unlocked, running: $*"

# The command runs in the background so that a signal to this script is handled at once;
# it keeps this script's standard input.
exec {stdin_copy}<&0
"$@" <&"$stdin_copy" &
command_pid=$!
trap 'kill -TERM "$command_pid" 2>/dev/null; wait "$command_pid" 2>/dev/null; exit 143' TERM
trap 'kill -INT "$command_pid" 2>/dev/null; wait "$command_pid" 2>/dev/null; exit 130' INT
status=0
wait "$command_pid" || status=$?
exit "$status"
