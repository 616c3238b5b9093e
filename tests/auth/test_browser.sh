#!/bin/sh
# The default browser of the sign-in tests (see e2e_session.sh): headless
# Chromium driven by tests/oidc/drive-browser.mjs. The test names its control
# and report files and the provider's certificate in the environment.
# Always succeeds, like a browser that opened: xdg-open runs $BROWSER a second
# time when it fails, and the outcome is in the report anyway.
here=$(cd "$(dirname "$0")" && pwd)
node "$here/../oidc/drive-browser.mjs" "$1" --server-cert "$QV_BROWSER_SERVER_CERT" \
  --control "$QV_BROWSER_CONTROL" --report "$QV_BROWSER_REPORT" >>"$QV_BROWSER_REPORT.log" 2>&1
exit 0
