#!/usr/bin/env bash
# Shows kova's main job on this machine without a real portal: a test portal on loopback with a
# throw-away certificate authority, the tests' fake wireproxy (which routes the portal's name to
# that test portal), a throw-away home with its own session bus and keyring, a WireGuard
# configuration already imported, and the portal shown through the tunnel. kova runs on your
# display; close it (or press Ctrl+C here) to end the demo. Nothing of yours is touched, and
# everything the demo made is removed when it ends.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)

log() { echo "demo: $*" >&2; }

if [[ -z "${DISPLAY:-}" ]]; then
  log "kova needs an X11 display, and DISPLAY is not set: run the demo from a desktop session."
  exit 3
fi

bash scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target kova test_portal fake_wireproxy

domain=$(sed -n 's/.*kPortalDomain = "\(.*\)";/\1/p' build/generated/build_config.hpp)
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

# A throw-away home, with the test authority trusted by the web engine there.
home="$demo/home"
mkdir -p -m 0700 "$home" "$demo/runtime" "$demo/www"
bash tests/fixtures/make_test_ca.sh "$demo/ca" "$domain" >/dev/null
bash tests/fixtures/install_test_ca.sh "$home" "$demo/ca/ca.pem" >/dev/null
chmod 0700 "$demo/runtime"

# The test portal.
cat >"$demo/www/index.html" <<HTML
<!doctype html><html><head><meta charset="utf-8"><title>Demo portal</title>
<style>body{font:18px sans-serif;margin:3em;background:#f4f6fb;color:#123}</style></head>
<body><h1>The portal, through the tunnel</h1>
<p>This page comes from a test server on this machine. kova reached it through the tunnel of the
fake wireproxy, the way it reaches <b>$domain</b> through WireGuard.</p>
<button id="receipt" style="position:absolute;left:40px;top:200px;font-size:18px;padding:8px 16px">Show a receipt</button>
<script>
// A portal writes printable pages into a blank window like this.
document.getElementById('receipt').addEventListener('click', function () {
  var w = window.open('', '_blank', 'width=480,height=360');
  w.document.write('<title>Receipt</title><body style="font:16px sans-serif;margin:2em">' +
    '<h2>Receipt</h2><p>Demo plan, one month: 0.00</p><p>Thank you.</p></body>');
  w.document.close();
});
</script></body></html>
HTML
coproc PORTAL { exec build/tests/fixtures/test_portal --cert "$demo/ca/server.pem" --key "$demo/ca/server.key" \
  --listen 127.0.0.1:0 --root "$demo/www" 2>"$demo/portal.log"; }
pids+=("$PORTAL_PID")
read -r line <&"${PORTAL[0]}"
https_port=${line#https=}
log "test portal on 127.0.0.1:$https_port"

# A session bus and a keyring of the demo's own, unlocked with a throw-away password.
bus_file="$demo/bus-address"
dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$bus_file" >"$demo/dbus.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [[ -s "$bus_file" ]] && break; sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$bus_file")
printf 'demo' | env HOME="$demo/keyring-home" XDG_DATA_HOME="$demo/keyring-home/data" \
  gnome-keyring-daemon --foreground --unlock --components=secrets >"$demo/keyring.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && break
  sleep 0.05
done

# The configuration, imported as kova's setup page would store it.
printf '[Interface]\nPrivateKey = ZGVtbyBwcml2YXRlIGtleSwgbm90IGEgcmVhbCBvbmU=\nAddress = 10.66.0.2/32\n\n[Peer]\nPublicKey = ZGVtbyBwdWJsaWMga2V5LCBub3QgYSByZWFsIG9uZSE=\nEndpoint = 127.0.0.2:51820\n' |
  secret-tool store --label="kova WireGuard configuration" xdg:schema yvu.qor.kova.Credential \
    service yvu.qor.kova user wireguard

# kova, with the fake wireproxy beside it.
mkdir -p "$demo/bin"
cp build/kova "$demo/bin/kova"
cp build/tests/fake_wireproxy "$demo/bin/wireproxy"
if ((EUID == 0)); then
  log "running as root: the web engine's sandbox is off for this throw-away demo only"
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
log "starting kova: it connects through the fake tunnel and shows the demo portal"
env HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$demo/runtime" \
  KOVA_FAKE_PORTAL="127.0.0.1:$https_port" "$demo/bin/kova" &
kova=$!
pids+=("$kova")
status=0
wait "$kova" || status=$?
log "kova ended (status $status); removing the demo's files"
