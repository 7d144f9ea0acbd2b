// Opens a panel page in headless Chromium, as a tablet would, and taps one button through the
// touch path; prints what it saw as "name value" lines on standard output:
//   protocol https:                  the page's own scheme
//   script-socket wss                the scheme literal of the served client script's socket
//   socket wss://127.0.0.1:N/echo    every WebSocket the page opened
//   reply OK macro:1 Interact        the reply the page shows after the tap
//   target wss://127.0.0.1:N · file demo
//   pageerror ...                    script errors of the page
//   cookie NAME SAMESITE SECURE HTTPONLY   every cookie the browser keeps afterwards
// usage: node tap.mjs URL SELECTOR
// ZOLT_TAP_PROFILE=DIR keeps the browser profile in DIR (the caller removes it), so a later
// run is the same browser again; ZOLT_TAP_VIA_LINK=1 opens URL by a click on a link in a page
// of another site (an opaque origin), as an app that hands the link on would.
// Exits 0 when the page answered the tap, 1 on any failure, 2 when Chromium or
// playwright-core is missing (CI installs both; nothing is skipped here).

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { chromiumFlags, findChromium, loadPlaywrightChromium, playwrightMissing } from '../chromium.mjs';

const [url, selector] = process.argv.slice(2);
if (!url || !selector) {
  console.error('usage: node tap.mjs URL SELECTOR');
  process.exit(1);
}

const executablePath = findChromium();
if (!executablePath) {
  console.error('chromium is not on PATH: install the chromium package');
  process.exit(2);
}
const chromium = await loadPlaywrightChromium();
if (!chromium) {
  console.error(playwrightMissing);
  process.exit(2);
}
const say = (name, value) => process.stdout.write(`${name} ${value}\n`);

const keptProfile = process.env.ZOLT_TAP_PROFILE;
const profile = keptProfile || fs.mkdtempSync(path.join(os.tmpdir(), 'zolt-e2e-chromium-'));
let status = 1;
let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    hasTouch: true,
    ignoreHTTPSErrors: true, // the agent's certificate is self-signed
    viewport: { width: 390, height: 844 },
    args: chromiumFlags,
  });
  const page = context.pages()[0] || (await context.newPage());
  page.on('pageerror', (e) => say('pageerror', String(e).split('\n')[0]));
  page.on('websocket', (ws) => say('socket', ws.url()));

  let response;
  if (process.env.ZOLT_TAP_VIA_LINK === '1') {
    await page.goto('about:blank');
    await page.setContent(`<a id="link" href="${url.replace(/"/g, '&quot;')}">panel</a>`);
    [response] = await Promise.all([
      page.waitForNavigation({ waitUntil: 'load', timeout: 30000 }),
      page.click('#link'),
    ]);
  } else {
    response = await page.goto(url, { waitUntil: 'load', timeout: 30000 });
  }
  if (!response || !response.ok()) throw new Error(`page answered ${response && response.status()}`);
  say('protocol', await page.evaluate(() => location.protocol));

  // The client script exactly as the agent serves it.
  const script = await page.evaluate(async () => (await fetch('js/quenmora-zolt.js')).text());
  const literal = /new WebSocket\(\s*"(wss?):\/\//.exec(script);
  say('script-socket', literal ? literal[1] : 'none');

  await page.tap(selector);
  await page.waitForFunction(
    () => /^(OK|ERR)\b/.test(document.getElementById('status-reply').textContent),
    null, { timeout: 30000 });
  const shown = await page.evaluate(() => ({
    reply: document.getElementById('status-reply').textContent,
    target: document.getElementById('status-target').textContent,
  }));
  say('reply', shown.reply);
  say('target', shown.target);
  for (const c of await context.cookies())
    say('cookie', `${c.name} ${c.sameSite} ${c.secure} ${c.httpOnly}`);
  status = 0;
} catch (e) {
  console.error(String((e && e.stack) || e));
} finally {
  if (context) await context.close();
  if (!keptProfile) fs.rmSync(profile, { recursive: true, force: true });
}
process.exit(status);
