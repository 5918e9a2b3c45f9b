#!/usr/bin/env bash
# Shows kova's main job on this machine without a real portal: a test portal on loopback with a
# throw-away certificate authority, the tests' fake wireproxy (which routes the portal's name to
# that test portal), a throw-away home with its own session bus and keyring, a WireGuard
# configuration already stored there, and the portal shown through the tunnel: a demo page with
# buttons that use kova's powers (tests/fixtures/demo_portal). kova runs on your display; close it
# (or press Ctrl+C here) to end the demo.
#
# Nothing of yours is touched: the demo's bus starts no services (scripts/session-bus.conf), so
# neither your keyring nor your dconf is ever asked; GSettings keeps its values in a file of the
# demo's home; everything the demo made is removed when it ends.
#
#   usage: scripts/demo.sh [--built BUILD_DIR]
#   --built: use the programs already built in BUILD_DIR (kova, the test portal, the fake
#            wireproxy) and install and build nothing (the tests use it).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)

log() { echo "demo: $*" >&2; }

if [[ -z "${DISPLAY:-}" ]]; then
  log "kova needs an X11 display, and DISPLAY is not set: run the demo from a desktop session."
  exit 3
fi

# One kova runs for each user: a kova started while another runs hands over to it and ends, and the
# demo's kova would only bring the running one to the front. Both would also want the same fixed
# ports on this machine (47799, where a starting kova finds the running one, and 47800, where
# browser sharing serves the tunnel's proxy script), so the demo can't run beside a kova of yours:
# it says so before it does anything. A running kova greets every connection of its own user on
# 47799 with "kova\n"; the connection is closed without asking it to show itself.
kova_is_running() {
  local greeting=""
  { exec 3<>/dev/tcp/127.0.0.1/47799; } 2>/dev/null || return 1
  IFS= read -r -t 3 -N 5 greeting <&3 || true
  exec 3<&-
  [[ "$greeting" == $'kova\n' ]]
}
refuse_beside_running_kova() {
  kova_is_running || return 0
  log "kova is already running, and the demo can't run beside it: one kova runs for each user."
  log "quit kova first (right-click its tray icon and choose Quit, or right-click the free space of its tab strip" \
    "and choose Quit), then start the demo again."
  exit 1
}
refuse_beside_running_kova

build=build
if [[ "${1:-}" == --built ]]; then
  if [[ -z "${2:-}" || ! -x "$2/kova" ]]; then
    log "--built needs a build folder that holds kova."
    exit 2
  fi
  build=$(cd "$2" && pwd)
elif (($# > 0)); then
  log "usage: scripts/demo.sh [--built BUILD_DIR]"
  exit 2
else
  bash scripts/bootstrap.sh --demo
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build --target kova kova-runas kova-hangup test_portal fake_wireproxy
fi

domain=$(sed -n 's/.*kPortalDomain = "\(.*\)";/\1/p' "$build/generated/build_config.hpp")
demo=$(mktemp -d "${TMPDIR:-/tmp}/kova-demo.XXXXXX")
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$demo"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A throw-away home, with the test authority trusted by the web engine there. Everything the demo
# starts sees it (and GSettings keeps its values in a file there, never in dconf).
home="$demo/home"
if [[ -z "${XAUTHORITY:-}" && -f "$HOME/.Xauthority" ]]; then
  export XAUTHORITY="$HOME/.Xauthority"  # the display's key, still read from where X clients look for it
fi
mkdir -p -m 0700 "$home" "$demo/runtime" "$demo/www" "$demo/keyring-home"
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$demo/runtime" \
  GSETTINGS_BACKEND=keyfile
# Nor the user's sound server: the mixer would change its volumes. With its own runtime folder and
# home, the demo's kova finds none, and its flyout's Sound section stays hidden.
unset PULSE_SERVER
bash tests/fixtures/make_test_ca.sh "$demo/ca" "$domain" >/dev/null
bash tests/fixtures/install_test_ca.sh "$home" "$demo/ca/ca.pem" >/dev/null
chmod 0700 "$demo/runtime"

# The test portal, with the demo's portal page.
cp -R tests/fixtures/demo_portal/. "$demo/www/"
ln -s tab.html "$demo/www/tab"  # a web tab's path is letters only; the page is served as HTML
coproc PORTAL { exec "$build/tests/fixtures/test_portal" --cert "$demo/ca/server.pem" --key "$demo/ca/server.key" \
  --listen 127.0.0.1:0 --root "$demo/www" 2>"$demo/portal.log"; }
pids+=("$PORTAL_PID")
read -r line <&"${PORTAL[0]}"
https_port=${line#https=}
log "test portal on 127.0.0.1:$https_port"

# A session bus and a keyring of the demo's own, unlocked with a throw-away password. The bus
# starts no services: the keyring runs before anything asks for it, and without it the demo stops.
bus_file="$demo/bus-address"
dbus-daemon --config-file=scripts/session-bus.conf --nofork --nopidfile --print-address=3 3>"$bus_file" \
  >"$demo/dbus.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 200); do [[ -s "$bus_file" ]] && break; sleep 0.05; done
if [[ ! -s "$bus_file" ]]; then
  log "the demo's D-Bus session bus did not start (dbus-daemon: $(tail -n 1 "$demo/dbus.log"))."
  exit 1
fi
export DBUS_SESSION_BUS_ADDRESS
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$bus_file")
printf 'demo' | env HOME="$demo/keyring-home" XDG_DATA_HOME="$demo/keyring-home/data" \
  gnome-keyring-daemon --foreground --unlock --components=secrets >"$demo/keyring.log" 2>&1 &
keyring=$!
pids+=("$keyring")
keyring_up=0
for _ in $(seq 1 400); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    keyring_up=1
    break
  fi
  kill -0 "$keyring" 2>/dev/null || break
  sleep 0.05
done
if ((!keyring_up)); then
  log "the demo's keyring (gnome-keyring-daemon) did not start: $(tail -n 1 "$demo/keyring.log")"
  exit 1
fi

# The configuration, imported as kova's setup page would store it.
if ! printf '[Interface]\nPrivateKey = ZGVtbyBwcml2YXRlIGtleSwgbm90IGEgcmVhbCBvbmU=\nAddress = 10.66.0.2/32\n\n[Peer]\nPublicKey = ZGVtbyBwdWJsaWMga2V5LCBub3QgYSByZWFsIG9uZSE=\nEndpoint = 127.0.0.2:51820\n' |
  timeout 20 secret-tool store --label="kova WireGuard configuration" xdg:schema yvu.qor.kova.Credential \
    service yvu.qor.kova user wireguard; then
  log "the demo could not store its WireGuard configuration in its own keyring (secret-tool store failed)."
  exit 1
fi

# kova with its helpers, and the fake wireproxy beside it (kova looks for them next to its own file).
mkdir -p "$demo/bin"
cp "$build/kova" "$build/kova-runas" "$build/kova-hangup" "$demo/bin/"
cp "$build/tests/fake_wireproxy" "$demo/bin/wireproxy"
if ((EUID == 0)); then
  log "running as root: the web engine's sandbox is off for this throw-away demo only"
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
refuse_beside_running_kova  # a kova started while the demo was being built
log "starting kova: it connects through the fake tunnel and shows the demo portal"
KOVA_FAKE_PORTAL="127.0.0.1:$https_port" "$demo/bin/kova" &
kova=$!
pids+=("$kova")
status=0
wait "$kova" || status=$?
log "kova ended (status $status); removing the demo's files"
