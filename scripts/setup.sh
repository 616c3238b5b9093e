#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Idempotent: packages already present are left alone; nothing is fetched
# except through apt (and npm for the test-only OpenID provider, see tests/oidc).
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config clang-16 libclang-rt-16-dev
  # libraries
  libboost1.81-dev libboost-url1.81-dev libssl-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsecret-1-dev
  # window
  libimgui-dev libglfw3-dev libfreetype-dev libgl-dev libgl1-mesa-dri libstb-dev
  fonts-inter fonts-jetbrains-mono fonts-dejavu-core
  # GUI tests
  xvfb xdotool x11-apps imagemagick x11-utils x11-xserver-utils strace
  # screen readers: the AT-SPI bridge, its bus and registry, the tests' client, Orca
  libatk1.0-dev libatk-bridge2.0-dev at-spi2-core python3-pyatspi gir1.2-atspi-2.0 orca
  # the end-to-end tests: the clipboard, the keyring's items, the demo stack's checks
  xclip libsecret-tools curl
  # tunnel, tests and benchmarks
  iproute2 iputils-ping wireguard-go wireguard-tools iperf3 tcpdump nftables jq procps
  # the helper: its DNS check's resolver in tests, elevation for a user
  dnsmasq-base pkexec polkitd
  openssl ca-certificates
  # sign-in: the browser opener, and the end-to-end tests' Secret Service, session bus and browser
  xdg-utils gnome-keyring dbus-daemon chromium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js runs the test-only OpenID provider; any node >= 18 will do.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
