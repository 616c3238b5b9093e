#!/bin/sh
# The demo's browser (scripts/run.sh): Debian's Chromium in a window of its
# own, started by the window's browser opener inside the demo's client
# namespace, where the demo provider listens. It trusts the provider's
# certificate, and the demo services' (the checkout page), by their
# public-key pins only, and keeps its profile in the session's private cache
# directory. A second sign-in or a checkout opens a tab in the running browser.
cert=${QV_BROWSER_SERVER_CERT:?the demo stack names the provider certificate}
pin_of() { openssl x509 -in "$1" -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64; }
pins=$(pin_of "$cert")
if [ -n "${QV_BROWSER_ALLOW_CERT:-}" ]; then pins="$pins,$(pin_of "$QV_BROWSER_ALLOW_CERT")"; fi
# Root (as CI and the demo run) needs --no-sandbox.
exec chromium --no-sandbox --user-data-dir="${XDG_CACHE_HOME:-/tmp}/demo-browser" --no-first-run \
  --no-default-browser-check --disable-sync --disable-background-networking \
  --ignore-certificate-errors-spki-list="$pins" --new-window "$1" >/dev/null 2>&1
