// The "system browser" of the sign-in tests: headless Debian Chromium driven by playwright-core
// fills in the provider's login and consent pages until the loopback redirect_uri has loaded.
//
//   node drive-browser.mjs '<authorization URL>' --server-cert CERT [--control FILE] [--report FILE]
//
// A billing checkout page (path /billing/checkout) is paid with its "Pay" button instead.
// Only loopback is reachable, plus the one origin QV_BROWSER_ALLOW_ORIGIN names (the demo stack's
// services, "https://10.79.0.1", whose certificate QV_BROWSER_ALLOW_CERT names).
// The control file (JSON, written by the test before each sign-in) picks what the "user" does:
//   {"user":"alice","consent":"allow"|"deny"|"cancel", "state":"<replace the state parameter>",
//    "replay":"<a callback URL to load instead, its port replaced by this login's>",
//    "stall":true (open the login page, report "opened", then wait for FILE.release),
//    "checkout":"leave" (open a checkout page without paying)}
// Each event is appended to the report file as one JSON line: opened, done {url, ms, launchMs},
// failed {error}.
// Exit 0 once the callback page was reached (its URL carries a code or an error), 1 otherwise.
import * as crypto from 'node:crypto';
import * as fs from 'node:fs';
import { chromium } from 'playwright-core';

const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]']);
const argv = process.argv.slice(2);
const opt = (n, d) => { const i = argv.indexOf(`--${n}`); return i === -1 ? d : argv[i + 1]; };
let authUrl = argv.find((a) => a.startsWith('https://'));
const serverCert = opt('server-cert', process.env.QV_BROWSER_SERVER_CERT);
// One more origin, exactly as written (scheme, host, port): nothing wider.
const allowOrigin = process.env.QV_BROWSER_ALLOW_ORIGIN || '';
const allowCert = process.env.QV_BROWSER_ALLOW_CERT || '';
if (allowOrigin && (!URL.canParse(allowOrigin) || new URL(allowOrigin).origin !== allowOrigin
    || new URL(allowOrigin).protocol !== 'https:' || !allowCert)) {
  console.error(`QV_BROWSER_ALLOW_ORIGIN must be an https origin with QV_BROWSER_ALLOW_CERT: ${allowOrigin}`);
  process.exit(2);
}
const controlFile = opt('control', process.env.QV_BROWSER_CONTROL);
const reportFile = opt('report', process.env.QV_BROWSER_REPORT);
if (!authUrl || !serverCert) {
  console.error('usage: drive-browser.mjs <https authorization url> --server-cert CERT [--control F] [--report F]');
  process.exit(2);
}
const control = controlFile && fs.existsSync(controlFile) ? JSON.parse(fs.readFileSync(controlFile, 'utf8')) : {};
const report = (event) => {
  if (reportFile) fs.appendFileSync(reportFile, `${JSON.stringify(event)}\n`);
};

// Chromium trusts the test server certificate by its public key pin only.
function spkiPin(certPath) {
  const cert = new crypto.X509Certificate(fs.readFileSync(certPath));
  const der = cert.publicKey.export({ type: 'spki', format: 'der' });
  return crypto.createHash('sha256').update(der).digest('base64');
}

const t0 = performance.now();
const redirectUri = new URL(authUrl).searchParams.get('redirect_uri');
if (control.state) {
  const u = new URL(authUrl);
  u.searchParams.set('state', control.state);
  authUrl = u.toString();
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
  headless: true,
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-proxy-server',
    // nothing but loopback can even be resolved; other IP literals are stopped by the route below
    `--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1, EXCLUDE [::1]${
      allowOrigin ? `, EXCLUDE ${new URL(allowOrigin).hostname}` : ''}`,
    `--ignore-certificate-errors-spki-list=${[serverCert, ...(allowOrigin ? [allowCert] : [])].map(spkiPin).join(',')}`,
  ],
});
const launchMs = Math.round(performance.now() - t0);
let ok = false;
try {
  const context = await browser.newContext();
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    const allowed = LOOPBACK.has(url.hostname) || (allowOrigin !== '' && url.origin === allowOrigin);
    if (['http:', 'https:'].includes(url.protocol) && !allowed) return route.abort('blockedbyclient');
    return route.continue();
  });
  const page = await context.newPage();
  const done = () => page.url().startsWith(redirectUri);
  const timeout = 30000;
  if (control.replay) {
    const replay = new URL(control.replay);
    replay.port = new URL(redirectUri).port;
    await page.goto(replay.toString(), { waitUntil: 'domcontentloaded', timeout });
  } else {
    await page.goto(authUrl, { waitUntil: 'domcontentloaded', timeout });
  }
  if (control.stall) {
    report({ event: 'opened', url: page.url() });
    const release = `${reportFile}.release`;
    for (let i = 0; i < 600 && !fs.existsSync(release); i += 1) await new Promise((r) => setTimeout(r, 50));
  }
  if (new URL(authUrl).pathname === '/billing/checkout') {
    // A billing checkout page: the "user" pays unless the control says {"checkout":"leave"}.
    if (control.checkout !== 'leave') {
      await page.click('#pay', { timeout });
      await page.locator('#result', { hasText: 'Paid' }).waitFor({ timeout });
    }
    report({ event: 'done', url: page.url(), ms: Math.round(performance.now() - t0), launchMs });
    ok = true;
  }
  for (let i = 0; i < 10 && !ok && !done() && !control.stall; i += 1) {
    if (await page.locator('input[name=login]').count()) {
      await page.fill('input[name=login]', control.user ?? 'alice');
      await page.fill('input[name=password]', 'any-password');
      await Promise.all([page.waitForNavigation({ timeout }), page.click('form button[type=submit]')]);
    } else if (await page.locator('input[name=prompt][value=consent]').count()) {
      const consent = control.consent ?? 'allow';
      const target = consent === 'allow' ? 'form button[type=submit] >> nth=0'
        : consent === 'deny' ? '#deny' : 'a[href$="/abort"]';
      await Promise.all([page.waitForNavigation({ timeout }), page.click(target)]);
    } else {
      const text = (await page.locator('body').innerText()).slice(0, 300);
      throw new Error(`stuck on page "${await page.title()}": ${text}`);
    }
  }
  if (!ok) {
    ok = done();
    report({ event: ok ? 'done' : 'failed', url: page.url(), ms: Math.round(performance.now() - t0), launchMs });
  }
} catch (err) {
  report({ event: 'failed', error: String(err?.message ?? err).slice(0, 300) });
} finally {
  await browser.close();
}
process.exitCode = ok || control.stall ? 0 : 1;
