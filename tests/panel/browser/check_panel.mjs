// The demo panel's page alone, in headless Chromium: the unpacked panel is served from
// 127.0.0.1 by a small HTTP server, and a small WebSocket peer on 127.0.0.1 stands in for
// the agent (RFC 6455 handshake, one masked text frame in, one unmasked text frame out).
// Taps go through the real touch path; replies, errors and the missing-address hint are
// read back from the page, and the layout is checked at phone and tablet sizes.
//
// usage: node check_panel.mjs [demo-panel.zip] [--shots DIR]
// Without a zip the source folder examples/demo-panel is served. With --shots, screenshots
// panel-phone.png, panel-phone-replies.png, panel-tablet.png, panel-landscape-phone.png
// and panel-hint.png are written to DIR. Prints "skipped: chromium not found" and exits 0 when there is no
// Chromium.

import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

import { chromiumFlags, findChromium, loadPlaywrightChromium, playwrightMissing } from '../../chromium.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
let zipPath = null;
let shotsDir = null;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--shots') shotsDir = args[++i];
  else zipPath = args[i];
}

const chromiumPath = findChromium();
if (!chromiumPath) {
  console.log('skipped: chromium not found');
  process.exit(0);
}
const chromium = await loadPlaywrightChromium();
if (!chromium) {
  console.error(playwrightMissing);
  process.exit(1);
}

// The website folder: the zip's single root folder, or the source folder.
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'zolt-panel-check-'));
let webRoot;
if (zipPath) {
  execFileSync('unzip', ['-q', zipPath, '-d', path.join(scratch, 'site')]);
  const tops = fs.readdirSync(path.join(scratch, 'site'));
  if (tops.length !== 1) throw new Error(`${zipPath}: expected one root folder, found ${tops}`);
  webRoot = path.join(scratch, 'site', tops[0]);
} else {
  webRoot = path.resolve(here, '../../../examples/demo-panel');
}
const macros = JSON.parse(fs.readFileSync(path.join(webRoot, 'macros.json'), 'utf8'));

// --- static files -------------------------------------------------------------------------

const types = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

const web = http.createServer((req, res) => {
  let rel;
  try {
    rel = decodeURIComponent(new URL(req.url, 'http://x').pathname);
  } catch {
    res.writeHead(400).end();
    return;
  }
  if (rel === '/') rel = '/index.html';
  const file = path.join(webRoot, path.normalize(rel));
  if (!file.startsWith(webRoot + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
  res.end(fs.readFileSync(file));
});

// --- the agent's stand-in -----------------------------------------------------------------

// Every command received, in order; `answer` decides the reply (null: close without one).
const peer = {
  commands: [],
  handshakes: 0,
  open: 0, // connections not yet closed
  answer: agentReply,
};

// Answers like the agent does for the demo file: "OK <entry> <description>".
function agentReply(command) {
  const m = /^fileid:([^_\s]+)_(macro|run):(\d+)$/i.exec(command) ||
            /^()(macro|run):(\d+)$/i.exec(command);
  if (!m) return `ERR unrecognized command ${JSON.stringify(command)}`;
  const entry = `${m[2].toLowerCase()}:${Number(m[3])}`;
  if (m[1] && m[1].toLowerCase() !== macros.fileid.value.toLowerCase())
    return `ERR file id ${m[1]} does not match loaded file ${macros.fileid.value}`;
  const found = macros[`${m[2].toLowerCase()}${m[3]}`];
  return found ? `OK ${entry} ${found.description}` : `ERR unknown ${entry}`;
}

function textFrame(text) {
  const payload = Buffer.from(text, 'utf8');
  if (payload.length > 65535) throw new Error('reply too long');
  const head = payload.length < 126
    ? Buffer.from([0x81, payload.length])
    : Buffer.from([0x81, 126, payload.length >> 8, payload.length & 0xff]);
  return Buffer.concat([head, payload]);
}

// One frame from the front of buf, or null when more bytes are needed.
function takeFrame(buf) {
  if (buf.length < 2) return null;
  const opcode = buf[0] & 0x0f;
  const masked = (buf[1] & 0x80) !== 0;
  let len = buf[1] & 0x7f;
  let at = 2;
  if (len === 126) {
    if (buf.length < 4) return null;
    len = buf.readUInt16BE(2);
    at = 4;
  } else if (len === 127) {
    if (buf.length < 10) return null;
    len = Number(buf.readBigUInt64BE(2));
    at = 10;
  }
  const maskAt = at;
  if (masked) at += 4;
  if (buf.length < at + len) return null;
  const payload = Buffer.from(buf.subarray(at, at + len));
  if (masked) for (let i = 0; i < len; i++) payload[i] ^= buf[maskAt + (i % 4)];
  return { opcode, masked, payload, rest: buf.subarray(at + len) };
}

const wsPeer = net.createServer((sock) => {
  let buf = Buffer.alloc(0);
  let upgraded = false;
  peer.open++;
  sock.on('close', () => peer.open--);
  sock.on('error', () => {});
  sock.on('data', (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    if (!upgraded) {
      const end = buf.indexOf('\r\n\r\n');
      if (end < 0) return;
      const lines = buf.subarray(0, end).toString('latin1').split('\r\n');
      buf = buf.subarray(end + 4);
      const headers = {};
      for (const line of lines.slice(1)) {
        const colon = line.indexOf(':');
        if (colon > 0) headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
      }
      const key = headers['sec-websocket-key'];
      if (!key || !/websocket/i.test(headers.upgrade || '')) {
        sock.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
        return;
      }
      const accept = crypto.createHash('sha1')
        .update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
      sock.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n' +
                 `Connection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
      upgraded = true;
      peer.handshakes++;
    }
    for (let f; (f = takeFrame(buf)); ) {
      buf = f.rest;
      if (f.opcode === 8) {
        sock.destroy();
        return;
      }
      if (f.opcode !== 1) continue;
      if (!f.masked) {
        sock.destroy(); // a browser always masks; an unmasked frame means a broken client
        return;
      }
      const command = f.payload.toString('utf8');
      peer.commands.push(command);
      const reply = peer.answer(command);
      // Like the agent: one reply frame, then the connection ends without a close frame.
      if (reply === null) sock.destroy();
      else sock.end(textFrame(reply));
      return;
    }
  });
});

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

// A port on 127.0.0.1 that nothing listens on.
async function closedPort() {
  const s = net.createServer();
  const port = await listen(s);
  await new Promise((r) => s.close(r));
  return port;
}

// --- the checks ---------------------------------------------------------------------------

let failures = 0;
async function check(name, fn) {
  try {
    await fn();
    console.log(`ok - ${name}`);
  } catch (e) {
    failures++;
    console.log(`not ok - ${name}\n  ${String(e && e.stack || e).split('\n').join('\n  ')}`);
  }
}

function expectEqual(actual, expected, what) {
  if (actual !== expected)
    throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
}

// Waits for the peer's n-th command; the limit only keeps a broken page from hanging the run.
async function commandNumber(n) {
  for (let i = 0; i < 200 && peer.commands.length < n; i++) await new Promise((r) => setTimeout(r, 50));
  if (peer.commands.length < n) throw new Error(`the peer received ${peer.commands.length} commands, wanted ${n}`);
  return peer.commands[n - 1];
}

async function replyAfterTap(page, selector, previous) {
  await page.tap(selector);
  await page.waitForFunction(
    (prev) => {
      const r = document.getElementById('status-reply');
      return /^(OK|ERR)\b/.test(r.textContent) && r.textContent !== prev;
    },
    previous, { timeout: 30000 });
  return page.evaluate((sel) => ({
    text: document.getElementById('status-reply').textContent,
    replyClass: document.getElementById('status-reply').className,
    last: document.querySelector(sel).getAttribute('data-last'),
    busy: document.querySelector(sel).classList.contains('is-busy'),
  }), selector);
}

const statusReply = (page) => page.evaluate(() => document.getElementById('status-reply').textContent);

// Layout at the current viewport: nothing sticks out sideways, every pad is a big touch
// target with its whole name visible, the whole panel fits on the screen, and the pads
// have the touch styles (no selection, no double-tap zoom).
async function checkLayout(page, label) {
  const info = await page.evaluate(() => {
    const pads = [...document.querySelectorAll('[data-macro], [data-run]')];
    const doc = document.documentElement;
    return {
      overflowX: doc.scrollWidth - window.innerWidth,
      height: window.innerHeight,
      pads: pads.map((p) => {
        const r = p.getBoundingClientRect();
        const name = p.querySelector('.name');
        const cs = getComputedStyle(p);
        return {
          label: name ? name.textContent : p.outerHTML.slice(0, 60),
          w: r.width, h: r.height, bottom: r.bottom + window.scrollY,
          clipped: !name || name.scrollWidth > name.clientWidth + 1 || name.scrollHeight > name.clientHeight + 1,
          touchAction: cs.touchAction, userSelect: cs.userSelect || cs.webkitUserSelect,
        };
      }),
    };
  });
  if (info.overflowX > 0) throw new Error(`${label}: page is ${info.overflowX}px wider than the screen`);
  for (const p of info.pads) {
    if (p.w < 88 || p.h < 80) throw new Error(`${label}: pad ${p.label} is only ${p.w}x${p.h}px`);
    if (p.clipped) throw new Error(`${label}: the name of pad ${p.label} is cut off`);
    if (p.bottom > info.height + 0.5) throw new Error(`${label}: pad ${p.label} is below the screen`);
    expectEqual(p.touchAction, 'manipulation', `${label}: touch-action of ${p.label}`);
    expectEqual(p.userSelect, 'none', `${label}: user-select of ${p.label}`);
  }
}

const webPort = await listen(web);
const wsPort = await listen(wsPeer);
const base = `http://127.0.0.1:${webPort}/`;
const profile = path.join(scratch, 'profile');
fs.mkdirSync(profile);

let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    hasTouch: true,
    viewport: { width: 390, height: 844 },
    deviceScaleFactor: shotsDir ? 2 : 1,
    args: chromiumFlags,
  });
  const page = context.pages()[0] || await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  const shot = async (name) => {
    if (shotsDir) await page.screenshot({ path: path.join(shotsDir, `panel-${name}.png`) });
  };

  await page.goto(`${base}?hostip=127.0.0.1:${wsPort}&fileid=demo`);

  await check('the status line names the agent and the file', async () => {
    const target = await page.evaluate(() => document.getElementById('status-target').textContent);
    if (target !== `ws://127.0.0.1:${wsPort} \u00b7 file demo`)
      throw new Error(`status target is ${JSON.stringify(target)}`);
    expectEqual(await page.isVisible('#hint'), false, 'hint visible');
  });

  await check('phone portrait layout', async () => {
    await shot('phone');
    await checkLayout(page, 'phone 390x844');
  });

  await check('a tap sends fileid:demo_macro:N and shows the OK reply', async () => {
    const before = peer.commands.length;
    const r = await replyAfterTap(page, '[data-macro="4"]', await statusReply(page));
    expectEqual(await commandNumber(before + 1), 'fileid:demo_macro:4', 'command');
    expectEqual(r.text, 'OK macro:4 Fire', 'status reply');
    expectEqual(r.replyClass.includes('is-ok'), true, 'reply shown as OK');
    expectEqual(r.last, 'ok', 'button state');
    expectEqual(r.busy, false, 'button still busy');
  });

  await check('the socket opens when the finger touches, the command goes on the click', async () => {
    const commands = peer.commands.length, handshakes = peer.handshakes;
    const previous = await statusReply(page);
    const pad = await page.$('[data-macro="5"]');
    const box = await pad.boundingBox();
    const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    await pad.dispatchEvent('pointerdown', { pointerType: 'touch', isPrimary: true, clientX: at.x, clientY: at.y });
    for (let i = 0; i < 200 && peer.handshakes === handshakes; i++) await new Promise((r) => setTimeout(r, 25));
    expectEqual(peer.handshakes, handshakes + 1, 'handshakes after the touch');
    expectEqual(peer.commands.length, commands, 'commands before the click');
    await pad.dispatchEvent('click');
    await page.waitForFunction((prev) => document.getElementById('status-reply').textContent !== prev &&
                                 /^(OK|ERR)\b/.test(document.getElementById('status-reply').textContent),
                               previous, { timeout: 30000 });
    expectEqual(await commandNumber(commands + 1), 'fileid:demo_macro:5', 'command');
    expectEqual(peer.handshakes, handshakes + 1, 'handshakes for the whole tap');
  });

  await check('a touch that is cancelled sends nothing and leaves no socket open', async () => {
    const commands = peer.commands.length, handshakes = peer.handshakes;
    const pad = await page.$('[data-macro="6"]');
    await pad.dispatchEvent('pointerdown', { pointerType: 'touch', isPrimary: true });
    for (let i = 0; i < 200 && peer.handshakes === handshakes; i++) await new Promise((r) => setTimeout(r, 25));
    await pad.dispatchEvent('pointercancel', { pointerType: 'touch', isPrimary: true });
    for (let i = 0; i < 80 && peer.open > 0; i++) await new Promise((r) => setTimeout(r, 25));
    expectEqual(peer.open, 0, 'sockets still open');
    expectEqual(peer.commands.length, commands, 'commands sent');
  });

  await check('a run button sends fileid:demo_run:N', async () => {
    const before = peer.commands.length;
    const r = await replyAfterTap(page, '[data-run="1"]', await statusReply(page));
    expectEqual(await commandNumber(before + 1), 'fileid:demo_run:1', 'command');
    expectEqual(r.text, 'OK run:1 Say hello', 'status reply');
  });

  await check('an ERR reply is shown as an error on the button', async () => {
    peer.answer = () => 'ERR macro:2: no display';
    const r = await replyAfterTap(page, '[data-macro="2"]', await statusReply(page));
    expectEqual(r.text, 'ERR macro:2: no display', 'status reply');
    expectEqual(r.replyClass.includes('is-err'), true, 'reply shown as error');
    expectEqual(r.last, 'err', 'button state');
    await shot('phone-replies');
  });

  await check('a reply is shown as text, never as markup', async () => {
    const hostile = 'ERR <img src=x onerror="window.injected=1"><b>bold</b>';
    peer.answer = () => hostile;
    const r = await replyAfterTap(page, '[data-macro="1"]', await statusReply(page));
    expectEqual(r.text, hostile, 'status reply');
    const elements = await page.evaluate(() => document.getElementById('status-reply').children.length);
    expectEqual(elements, 0, 'elements inside the status reply');
  });

  await check('a connection closed without a reply is reported', async () => {
    peer.answer = () => null;
    const r = await replyAfterTap(page, '[data-macro="3"]', await statusReply(page));
    expectEqual(r.text, 'ERR the agent closed the connection without a reply', 'status reply');
    expectEqual(r.last, 'err', 'button state');
  });
  peer.answer = agentReply;

  await check('an agent that cannot be reached is reported', async () => {
    const port = await closedPort();
    await page.goto(`${base}?hostip=127.0.0.1:${port}&fileid=demo`);
    const r = await replyAfterTap(page, '[data-macro="4"]', await statusReply(page));
    expectEqual(r.text, `ERR cannot reach the agent at 127.0.0.1:${port}`, 'status reply');
  });

  await check('without fileid the short command form is sent', async () => {
    await page.goto(`${base}?hostip=127.0.0.1:${wsPort}`);
    const before = peer.commands.length;
    const r = await replyAfterTap(page, '[data-macro="10"]', await statusReply(page));
    expectEqual(await commandNumber(before + 1), 'macro:10', 'command');
    expectEqual(r.text, 'OK macro:10 Charge jump', 'status reply');
  });

  await check('without hostip the page shows the hint and sends nothing', async () => {
    await page.goto(`${base}?fileid=demo`);
    expectEqual(await page.isVisible('#hint'), true, 'hint visible');
    const hintText = await page.textContent('#hint');
    if (!hintText.includes('hostip')) throw new Error(`hint is ${JSON.stringify(hintText)}`);
    await shot('hint');
    const before = peer.commands.length;
    await page.tap('[data-macro="4"]');
    const reply = await statusReply(page);
    if (!reply.startsWith('ERR no agent address')) throw new Error(`status reply is ${JSON.stringify(reply)}`);
    expectEqual(peer.commands.length, before, 'commands sent');
  });

  await check('a hostip that is not host:port is refused, not used', async () => {
    await page.goto(`${base}?hostip=${encodeURIComponent(`127.0.0.1:${wsPort}/x?y`)}&fileid=demo`);
    expectEqual(await page.isVisible('#hint'), true, 'hint visible');
    const before = peer.commands.length;
    await page.tap('[data-macro="4"]');
    expectEqual(peer.commands.length, before, 'commands sent');
  });

  await check('tablet landscape layout', async () => {
    await page.setViewportSize({ width: 1180, height: 820 });
    await page.goto(`${base}?hostip=127.0.0.1:${wsPort}&fileid=demo`);
    await shot('tablet');
    await checkLayout(page, 'tablet 1180x820');
  });

  await check('phone landscape layout', async () => {
    await page.setViewportSize({ width: 844, height: 390 });
    await page.goto(`${base}?hostip=127.0.0.1:${wsPort}&fileid=demo`);
    await shot('landscape-phone');
    await checkLayout(page, 'phone 844x390');
  });

  await check('the page raised no script errors', async () => {
    if (pageErrors.length) throw new Error(pageErrors.join('\n'));
  });
} catch (e) {
  failures++;
  console.log(`not ok - browser run\n  ${String(e && e.stack || e)}`);
} finally {
  if (context) await context.close();
  web.close();
  wsPeer.close();
  fs.rmSync(scratch, { recursive: true, force: true });
}
console.log(failures ? `${failures} check(s) failed` : 'all checks passed');
process.exit(failures ? 1 : 0);
