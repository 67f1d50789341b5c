'use strict';
// Chromium on this side presses Reboot or Shutdown on the service of the
// systemd machine and follows what the confirmation page says while the
// machine goes down (and, for a reboot, comes back), with a screenshot of
// each state. Run by vardex_systemd_test.sh in the background while it waits
// for the machine's end and boots it again.
//
//   node follow_reboot.js <reboot|shutdown> <login address> <user> <password>
//        <server certificate> <go file> <seconds to come back> <screenshot folder>
//
// The login page is opened and filled in, then the script waits for the go
// file: the machine test creates it once it has checked that the port is
// served from inside the machine, so the button is pressed right after that
// check. What it saw goes to stdout as "key=value" lines for the test:
//   security_note=<text>     the "Security note:" of the confirmation page
//   down_seconds=<n>         the down time "Back online" gave (reboot)
//   powered_off_at=<hh:mm:ss> (shutdown)
// The environment variable KELVANE_CHROMIUM names the browser.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const [action, loginAddress, userName, password, certificateFile, goFile, backWithin, screenshotFolder] =
  process.argv.slice(2);
const chromiumProgram = process.env.KELVANE_CHROMIUM || '/usr/bin/chromium';

const startTime = Date.now();
const log = (text) => console.log(`[${((Date.now() - startTime) / 1000).toFixed(1)} s] ${text}`);
const report = (key, value) => console.log(`${key}=${value}`);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The browser trusts the service's own key and nothing else it would
// otherwise refuse: the base64 SHA-256 of the certificate's public key.
function publicKeyPin(file) {
  const spki = new crypto.X509Certificate(fs.readFileSync(file)).publicKey.export({ type: 'spki', format: 'der' });
  return crypto.createHash('sha256').update(spki).digest('base64');
}

async function waitForGo() {
  const deadline = Date.now() + 120000;
  while (!fs.existsSync(goFile)) {
    if (Date.now() > deadline) throw new Error('the machine test gave no go within 120 s');
    await sleep(100);
  }
}

// The states the confirmation page shows of the server, and the name of the
// screenshot of each; the page ends in one of the last four.
const states = [
  ['going-down', /^Going down \.\.\.$/],
  ['down', /^Down since \d\d:\d\d:\d\d \(\d+:\d\d\)$/],
  ['back-online', /^Back online at \d\d:\d\d:\d\d - the server was down for (.+); the service started at \d\d:\d\d:\d\d$/],
  ['powered-off', /^Powered off at (\d\d:\d\d:\d\d)$/],
  ['no-answer', /^No answer for 15 minutes/],
  ['still-up', /^Still up after 15 minutes/],
];
const isLast = (name) => !['going-down', 'down'].includes(name);

// Watches the page's state until it reaches a last one or `seconds` have
// passed, with a screenshot of each state as it first shows; answers the
// names of the states in the order seen and the last one's match. A state
// may last less than a poll of the page, so it is read every 100 ms.
async function followStates(page, seconds) {
  const deadline = Date.now() + seconds * 1000;
  const seen = [];
  let shown = null;
  for (;;) {
    shown = await page.locator('#ServerState').textContent();
    const state = states.find(([, pattern]) => pattern.test(shown));
    assert.ok(state, `the page says ${JSON.stringify(shown)}`);
    const [name, pattern] = state;
    if (seen[seen.length - 1] !== name) {
      seen.push(name);
      log(`the page says: ${shown}`);
      await page.screenshot({ path: path.join(screenshotFolder, `machine-${action}-${name}.png`), fullPage: true });
    }
    if (isLast(name)) return { seen, match: pattern.exec(shown) };
    if (Date.now() > deadline) throw new Error(`after ${seconds} s the page still says ${JSON.stringify(shown)}`);
    await sleep(100);
  }
}

// "45 s" or "1 min 3 s" (a no-break space between number and unit).
function durationSeconds(text) {
  const match = /^(?:(\d+)\u00a0min )?(\d+)\u00a0s$/.exec(text);
  assert.ok(match, `a down time of "${text}"`);
  return Number(match[1] || 0) * 60 + Number(match[2]);
}

async function main() {
  if (!['reboot', 'shutdown'].includes(action) || !screenshotFolder) {
    throw new Error('usage: follow_reboot.js reboot|shutdown <login address> <user> <password> ' +
      '<server certificate> <go file> <seconds to come back> <screenshot folder>');
  }
  fs.mkdirSync(screenshotFolder, { recursive: true });
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvane-machine-profile-'));
  let context = null;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumProgram,
      headless: true,
      timeout: 60000,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        `--ignore-certificate-errors-spki-list=${publicKeyPin(certificateFile)}`],
    });
    context.setDefaultTimeout(30000);
    const page = context.pages()[0] || await context.newPage();
    const response = await page.goto(loginAddress);
    assert.equal(response.status(), 200);
    assert.equal(await page.title(), 'Kelvane Login');
    await page.locator('input[name="UserName"]').fill(userName);
    await page.locator('input[name="Password"]').fill(password);
    log('login page open and filled in');
    await waitForGo();

    const button = action === 'reboot' ? 'Reboot' : 'Shutdown';
    log(`pressing ${button}`);
    await Promise.all([
      page.waitForURL('**/Result_*', { waitUntil: 'load' }),
      page.getByRole('button', { name: button, exact: true }).click(),
    ]);
    assert.equal(await page.title(), 'Kelvane Confirmation');
    const row = (label) =>
      page.locator(`xpath=//td[normalize-space(.)="${label}"]/following-sibling::td[1]`).innerText();
    // The real power backend: no dry-run note.
    assert.equal(await row('Action taken:'), `Server ${action} initiated.`);
    report('security_note', await row('Security note:'));

    // The machine takes up to a minute or two to go down; a reboot then
    // takes its boot.
    const { seen, match } = await followStates(page, action === 'shutdown' ? 120 : 120 + Number(backWithin));
    if (action === 'shutdown') {
      assert.deepEqual(seen, ['going-down', 'powered-off'], 'the states the page showed');
      report('powered_off_at', match[1]);
    } else {
      assert.deepEqual(seen, ['going-down', 'down', 'back-online'], 'the states the page showed');
      report('down_seconds', durationSeconds(match[1]));
    }
  } finally {
    if (context) await context.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
