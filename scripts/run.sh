#!/usr/bin/env bash
# Installs what is missing, builds, and starts the application.
#
# With your own providers.json -- TOLLGATE_PROVIDERS, or where the application
# looks for one: providers.json in the current directory, beside the
# executable (or in ../Resources from it), ~/.config/Tarnwick/providers.json --
# the window starts on it, as it is.
#
# Without one, the local demo stack (tests/demo) comes up first: an OpenID
# provider with a test user, a configuration and usage service with billing
# beside it (after sign-in, pick the free plan or press Pay on the checkout
# page the browser shows), wireguard-go
# and dnsmasq as the exit node in a namespace of their own, and a client
# namespace in which the window runs, so its kill switch, routes and DNS never
# touch this machine's own network. A private desktop session (session bus,
# keyring, default browser) goes with it. Everything is taken down when the
# window closes. The demo needs root (network namespaces).
#
# Needs an X display. Arguments go to the window.
set -euo pipefail

if [ -z "${DISPLAY:-}" ]; then
  echo "run.sh: no X display (DISPLAY is not set): run it in a desktop session, or under xvfb-run" >&2
  exit 1
fi

start_dir=$PWD
cd "$(dirname "$0")/.."
repo=$PWD

bash scripts/setup.sh
bash scripts/test_deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build quorvelink demo_stack
app=$repo/build/src/engine/quorvelink

# The providers.json the application would pick up, when one exists.
own_providers() {
  if [ -n "${TOLLGATE_PROVIDERS+set}" ]; then
    printf '%s\n' "$TOLLGATE_PROVIDERS"
    return 0
  fi
  local user_dir=
  case "${XDG_CONFIG_HOME:-}" in
    /*) user_dir=$XDG_CONFIG_HOME/Tarnwick ;;
    *) [ -n "${HOME:-}" ] && user_dir=$HOME/.config/Tarnwick ;;
  esac
  local f
  for f in "$start_dir/providers.json" "$(dirname "$app")/providers.json" \
    "$(dirname "$app")/../Resources/providers.json" ${user_dir:+"$user_dir/providers.json"}; do
    if [ -f "$f" ]; then
      printf '%s\n' "$f"
      return 0
    fi
  done
  return 1
}

if providers=$(own_providers); then
  echo "Starting Quorvelink with $providers"
  cd "$start_dir"
  exec "$app" "$@"
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: no providers.json found, and the demo stack needs root (network namespaces): run it with sudo" >&2
  exit 1
fi
echo "No providers.json found: starting the local demo stack."
# The demo's session: a private bus and keyring, and a visible Chromium as the
# default browser (tests/auth/e2e_session.sh with tests/demo/browser.sh).
export QV_SESSION_BROWSER=$repo/tests/demo/browser.sh
export QV_TEST_TMP=${TMPDIR:-/tmp}/quorvelink-demo
exec sh tests/auth/e2e_session.sh "$repo/build/tests/demo/demo_stack" --app "$app" -- "$@"
