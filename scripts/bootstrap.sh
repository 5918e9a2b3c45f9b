#!/usr/bin/env bash
# Installs the Debian 12 packages that building kova needs (with --demo, also running scripts/demo.sh;
# with --test, running its tests).
# Idempotent: a machine that already has everything is not touched and the network is not used.
# npm packages are not handled here: the CMake build installs them from package-lock.json.
set -euo pipefail

usage() {
  echo "usage: $0 [--demo] [--test]" >&2
  exit 2
}

with_tests=0
with_demo=0
for arg in "$@"; do
  case "$arg" in
    --test) with_tests=1 ;;
    --demo) with_demo=1 ;;
    -h | --help) usage ;;
    *)
      echo "bootstrap: unknown argument '$arg'" >&2
      usage
      ;;
  esac
done

build_packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-declarative-dev qt6-webengine-dev qt6-webengine-dev-tools qt6-webchannel-dev qt6-websockets-dev
  libqt6webenginecore6-bin qt6-qpa-plugins
  nlohmann-json3-dev libbrotli-dev brotli libsecret-1-dev libglib2.0-dev
  gsettings-desktop-schemas dconf-gsettings-backend
  libgtest-dev libgmock-dev libxcb1-dev libxcb-xkb-dev libxcb-xinerama0-dev libxcb-xfixes0-dev libpulse-dev libarchive-tools libegl-dev
  zlib1g-dev libidn2-dev
)
# The demo's test portal, certificate authority, session bus and keyring (the tests need them too).
demo_packages=(openssl libnss3-tools dbus gnome-keyring libsecret-tools)
test_packages=(
  xvfb xauth openbox xdotool x11-utils mesa-utils dbus dbus-x11 gnome-keyring libsecret-tools
  libnss3-tools openssl qrencode imagemagick clang-format at-spi2-core xclip openssh-client python3 shared-mime-info
  pulseaudio pulseaudio-utils iproute2 bindfs fuse3 fusefat dosfstools dconf-service gcr libglib2.0-bin trayer
  gdb    # the backtrace of a program under test that died by a signal, read from its core dump
  uidmap # newuidmap: the subordinate ids in the user namespace the tests run in for an ordinary user
)

# Prints every package of the arguments that dpkg does not report as installed.
missing_packages() {
  local pkg status
  for pkg in "$@"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
    if [[ "$status" != "installed" ]]; then
      echo "$pkg"
    fi
  done
}

wanted=("${build_packages[@]}")
if ((with_tests || with_demo)); then
  wanted+=("${demo_packages[@]}")
fi
if ((with_tests)); then
  wanted+=("${test_packages[@]}")
fi
# Node.js may come from elsewhere (with its own npm): only ask Debian for what is absent.
if ! command -v node >/dev/null 2>&1; then
  wanted+=(nodejs npm)
elif ! command -v npm >/dev/null 2>&1; then
  wanted+=(npm)
fi

mapfile -t missing < <(missing_packages "${wanted[@]}")
if ((${#missing[@]} == 0)); then
  echo "bootstrap: all packages present"
  exit 0
fi

as_root=()
if ((EUID != 0)); then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "bootstrap: these Debian packages are missing: ${missing[*]}" >&2
    echo "bootstrap: installing them needs root, and sudo is not available here. Ask an administrator to" \
      "install them, or run this once as root:" >&2
    echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  as_root=(sudo)
fi

echo "bootstrap: installing ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
