#!/bin/sh
# Runs a test program the way a signed-in desktop would see the world, and
# nothing of the machine's own: a private D-Bus session bus, a Secret Service
# (gnome-keyring-daemon) whose login keyring is created and unlocked here, and a
# private default browser -- the https handler of a mimeapps.list under our own
# XDG directories and $BROWSER -- that runs the playwright driver
# (tests/oidc/drive-browser.mjs) in headless Chromium, or the program named by
# QV_SESSION_BROWSER (the demo's visible browser, tests/demo/browser.sh).
# Usage: e2e_session.sh PROGRAM [ARGS...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
browser=${QV_SESSION_BROWSER:-$here/test_browser.sh}

if [ "${QV_E2E_INSIDE:-}" != 1 ]; then
  export QV_E2E_INSIDE=1
  exec dbus-run-session -- sh "$0" "$@"
fi

base=${QV_TEST_TMP:-${TMPDIR:-/tmp}}
mkdir -p "$base"
scratch=$(mktemp -d "$base/e2e-session-XXXXXX")
# Sockets live in the runtime directory: keep its path short (108-byte limit).
runtime=$(mktemp -d "${TMPDIR:-/tmp}/qv-rt-XXXXXX")
cleanup() { rm -rf "$scratch" "$runtime"; }
trap cleanup EXIT INT TERM

export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config"
export XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$runtime"
mkdir -p "$HOME" "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
# No desktop environment: xdg-open takes its generic path.
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID XDG_SESSION_DESKTOP

# The Secret Service: --unlock reads the password from stdin and creates the
# login keyring with it; the daemon leaves with the session bus.
printf '%s' "e2e-$$" | gnome-keyring-daemon --unlock --components=secrets >/dev/null

# The default browser: the handler for http(s) and $BROWSER both run our driver.
cat > "$XDG_DATA_HOME/applications/qv-test-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Test browser
Exec=$browser %u
NoDisplay=true
DESKTOP
cat > "$XDG_CONFIG_HOME/mimeapps.list" <<MIME
[Default Applications]
x-scheme-handler/https=qv-test-browser.desktop
x-scheme-handler/http=qv-test-browser.desktop
MIME
export BROWSER="$browser"

"$@"
