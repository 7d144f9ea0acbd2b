// The browser side of bench_e2e: headless Chromium sends TAPS commands to the agent, one
// WebSocket per tap as a panel does, from a page served on 127.0.0.1; then this process
// starts `xdotool key KEY` XDOTOOL times, the baseline a client could use instead.
//
// usage: node browser_taps.mjs LISTEN_PORT COMMAND TAPS XDOTOOL KEY
// (ZOLT_TAP_GAP_MS: the pause between taps, 30 ms unless set; ZOLT_PANEL_TAPS: taps on the
// demo panel, 100 unless set; ZOLT_PANEL_ROOT: another panel folder to tap instead of
// examples/demo-panel; ZOLT_PANEL_NO_MOTION=1: the panel without its CSS motion;
// ZOLT_CHROMIUM_FLAGS: more chromium flags, blank-separated, for experiments such as
// --enable-features=NetworkServiceInProcess or --single-process)
//
// Prints, on standard output, times on CLOCK_MONOTONIC in nanoseconds (the clock of
// std::chrono::steady_clock in the benchmark, and of process.hrtime here):
//   open NS       the moment the page created the WebSocket of tap i (a panel does this on
//                 each tap, so the handshake is part of what the user waits for)
//   send NS       the moment the page called ws.send for tap i (socket already open)
//   reply NS      the moment the page received the reply of tap i
//   early NS      a tap as the demo panel makes it: the socket is opened when the finger
//                 touches, TOUCH_MS (60) before the click; NS is the click, where the
//                 command is sent (EARLY taps, after the TAPS above)
//   panel-down NS / panel-click NS / panel-send NS   a tap on the demo panel itself (its
//                 own page and script, served here), by the mouse held TOUCH_MS: the
//                 pointerdown, the click and the panel's ws.send (PANEL taps, after the
//                 EARLY taps)
//   peer-send NS / peer-arrive NS   the page sending to a small WebSocket peer in this
//                 process, and the frame's arrival there: Chromium's own send path
//   node-send NS / node-arrive NS   the same from a plain socket of this process, the
//                 floor of that measurement
//   xdotool NS    the moment xdotool i was spawned
//   calibration RTT_US DRIFT_US ISOLATED
//   origin-check US  how far a mapping through both clocks' time origins lands from it
// The page's clock (performance.now) is mapped onto CLOCK_MONOTONIC by bracketing
// page.evaluate calls with process.hrtime and keeping the one with the shortest round trip;
// the mapping's error is at most half that round trip (printed as RTT_US), plus the
// page clock's own coarsening: the page is served cross-origin isolated (COOP and COEP), which
// lets Chromium keep performance.now at 5 us instead of 100 us; ISOLATED says whether it did.

import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';

import { chromiumFlags, findChromium, loadPlaywrightChromium, playwrightMissing } from '../../tests/chromium.mjs';

const [listenPort, command, tapsArg, xdotoolArg, key] = process.argv.slice(2);
const taps = Number(tapsArg);
const xdotoolRuns = Number(xdotoolArg);
const tapGapMs = Number(process.env.ZOLT_TAP_GAP_MS ?? 30);
const earlyTaps = Number(process.env.ZOLT_EARLY_TAPS ?? 100);
const panelTaps = Number(process.env.ZOLT_PANEL_TAPS ?? 100);
const extraFlags = (process.env.ZOLT_CHROMIUM_FLAGS ?? '').split(/\s+/).filter(Boolean);
const panelRoot = path.resolve(process.env.ZOLT_PANEL_ROOT ??
                               path.join(path.dirname(new URL(import.meta.url).pathname), '../../examples/demo-panel'));
const peerTaps = 100;
const touchMs = 60;

const chromiumPath = findChromium();
if (!chromiumPath) {
  console.error('chromium is not on PATH: install the chromium package');
  process.exit(2);
}
const chromium = await loadPlaywrightChromium();
if (!chromium) {
  console.error(playwrightMissing);
  process.exit(2);
}

const page = `<!doctype html><html><head><title>bench</title></head><body><script>
// One tap: open a socket, send the command once it is open, wait for the reply. Returns the
// page-clock times of the send and of the reply.
window.tap = (url, cmd) => new Promise((resolve, reject) => {
  const openedAt = performance.now();
  const ws = new WebSocket(url);
  let sentAt = 0;
  ws.onopen = () => { sentAt = performance.now(); ws.send(cmd); };
  ws.onmessage = (ev) => {
    ws.onclose = null;
    ws.close();
    const repliedAt = performance.now();
    if (String(ev.data).startsWith('OK')) resolve([sentAt, repliedAt, openedAt]); else reject(new Error(ev.data));
  };
  ws.onclose = () => reject(new Error('closed without a reply'));
});
// A tap as the demo panel makes it: the socket opens when the finger touches, the command
// goes out on the click. Returns the page-clock time of the click.
window.earlyTap = (url, cmd, touchMs) => new Promise((resolve, reject) => {
  const ws = new WebSocket(url);
  let clickAt = 0;
  ws.onerror = () => reject(new Error('socket error'));
  setTimeout(() => {
    clickAt = performance.now();
    if (ws.readyState === 1) ws.send(cmd); else ws.onopen = () => ws.send(cmd);
  }, touchMs);
  ws.onmessage = (ev) => {
    ws.onclose = null;
    ws.close();
    if (String(ev.data).startsWith('OK')) resolve(clickAt); else reject(new Error(ev.data));
  };
  ws.onclose = () => reject(new Error('closed without a reply'));
});
window.runEarly = async (url, cmd, n, touchMs, gapMs) => {
  const clicks = [];
  for (let i = 0; i < n; i++) {
    clicks.push(await window.earlyTap(url, cmd, touchMs));
    await new Promise((r) => setTimeout(r, gapMs));
  }
  return clicks;
};
// Taps are spaced as a person taps: Chromium delays a new WebSocket to an endpoint that
// finished a handshake a moment ago, which back-to-back taps would measure instead.
window.run = async (url, cmd, n, gapMs) => {
  const sent = [];
  for (let i = 0; i < n; i++) {
    sent.push(await window.tap(url, cmd));
    await new Promise((r) => setTimeout(r, gapMs));
  }
  return sent;
};
</script></body></html>`;

// The same taps from a Chromium that no DevTools client is attached to, as on a tablet: it
// is started directly, runs the taps when the page loads ("/free" with the parameters in the
// query), maps its clock through fetches of "/clock" and posts everything to "/result".
// Playwright's session (its Network domain reports every WebSocket frame to this process)
// is then not on the command path.
let freeResult = {};
freeResult.promise = new Promise((resolve) => { freeResult.resolve = resolve; });
const freeScript = `<script>
(async () => {
  const q = new URLSearchParams(location.search);
  async function calibrate() {
    let best = null;
    for (let i = 0; i < 200; i++) {
      const a = performance.now();
      const t = await (await fetch('/clock', { cache: 'no-store' })).text();
      const b = performance.now();
      if (!best || b - a < best.rtt) best = { rtt: b - a, mid: (a + b) / 2, mono: t };
    }
    return best;
  }
  const before = await calibrate();
  const sent = await window.run(q.get('url'), q.get('cmd'), Number(q.get('n')), Number(q.get('gap')));
  const clicks = await window.runEarly(q.get('url'), q.get('cmd'), Number(q.get('early')), Number(q.get('touch')),
                                       Number(q.get('gap')));
  const after = await calibrate();
  await fetch('/result', { method: 'POST', body: JSON.stringify({ before, after, sent, clicks, isolated: crossOriginIsolated,
                                                                  timeOrigin: performance.timeOrigin }) });
})();
</script>`;

// The bench page at "/", the demo panel's files under "/panel/". Both are cross-origin
// isolated so that the page clock keeps its fine grain; the agent's own website does not send
// these headers, which changes nothing on the command path.
const panelTypes = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css',
                     '.png': 'image/png', '.svg': 'image/svg+xml' };
const server = http.createServer((req, res) => {
  const isolation = { 'Cross-Origin-Opener-Policy': 'same-origin', 'Cross-Origin-Embedder-Policy': 'require-corp' };
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname === '/clock') {
    res.writeHead(200, { ...isolation, 'Content-Type': 'text/plain', 'Cache-Control': 'no-store' });
    res.end(String(process.hrtime.bigint()));
    return;
  }
  if (url.pathname === '/result' && req.method === 'POST') {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      res.writeHead(204, isolation);
      res.end();
      freeResult.resolve(body);
    });
    return;
  }
  if (url.pathname === '/free') {
    res.writeHead(200, { ...isolation, 'Content-Type': 'text/html; charset=utf-8' });
    res.end(page.replace('</body>', freeScript + '</body>'));
    return;
  }
  if (url.pathname.startsWith('/panel/')) {
    const rel = url.pathname.slice('/panel/'.length) || 'index.html';
    const file = path.join(panelRoot, path.normalize(rel));
    if (!file.startsWith(panelRoot + path.sep) || !fs.existsSync(file)) {
      res.writeHead(404, isolation);
      res.end();
      return;
    }
    res.writeHead(200, { ...isolation, 'Content-Type': panelTypes[path.extname(file)] ?? 'application/octet-stream' });
    res.end(fs.readFileSync(file));
    return;
  }
  res.writeHead(200, { ...isolation, 'Content-Type': 'text/html; charset=utf-8' });
  res.end(page);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));

// offset (ns) such that CLOCK_MONOTONIC = page clock * 1e6 + offset.
async function calibrate(tab) {
  let best = null;
  for (let i = 0; i < 200; i++) {
    const a = process.hrtime.bigint();
    const p = await tab.evaluate(() => performance.now());
    const b = process.hrtime.bigint();
    const rtt = b - a;
    if (!best || rtt < best.rtt) best = { rtt, offset: (a + b) / 2n - BigInt(Math.round(p * 1e6)) };
  }
  return best;
}

// A WebSocket peer that notes when each text frame arrives (on CLOCK_MONOTONIC) and answers
// "OK", then ends the connection as the agent does.
const arrivals = [];
const peer = net.createServer((sock) => {
  sock.setNoDelay(true);
  let buf = Buffer.alloc(0);
  let upgraded = false;
  let answered = false;
  sock.on('error', () => {});
  sock.on('data', (chunk) => {
    const at = process.hrtime.bigint();
    buf = Buffer.concat([buf, chunk]);
    if (!upgraded) {
      const end = buf.indexOf('\r\n\r\n');
      if (end < 0) return;
      const head = buf.subarray(0, end).toString('latin1');
      buf = buf.subarray(end + 4);
      const key = /sec-websocket-key:\s*(\S+)/i.exec(head)?.[1] ?? '';
      const accept = crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
      sock.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
                 `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
      upgraded = true;
    }
    if (buf.length >= 2 && !answered) {
      answered = true; // what follows is the close frame
      arrivals.push(at);
      buf = Buffer.alloc(0);
      sock.end(Buffer.from([0x81, 2, 0x4f, 0x4b]));
    }
  });
});
await new Promise((r) => peer.listen(0, '127.0.0.1', r));

// The floor: a plain socket of this process does the handshake, then sends one masked frame.
function nodeTap(port, cmd) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    s.setNoDelay(true);
    let sentAt = 0n;
    let got = '';
    s.on('error', reject);
    s.on('connect', () => s.write('GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n' +
                                  'Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n' +
                                  'Sec-WebSocket-Version: 13\r\n\r\n'));
    s.on('data', (d) => {
      got += d.toString('latin1');
      if (!sentAt && got.includes('\r\n\r\n')) {
        const payload = Buffer.from(cmd);
        const frame = Buffer.concat([Buffer.from([0x81, 0x80 | payload.length, 0, 0, 0, 0]), payload]);
        sentAt = process.hrtime.bigint();
        s.write(frame);
      }
    });
    s.on('close', () => resolve(sentAt));
  });
}

function runXdotool() {
  return new Promise((resolve, reject) => {
    const at = process.hrtime.bigint();
    const child = spawn('xdotool', ['key', key], { stdio: 'ignore' });
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve(at) : reject(new Error(`xdotool exited ${code}`))));
  });
}

// Taps on the demo panel's button of macro 1 with the mouse, held as a finger is: its own
// script opens the socket on pointerdown and sends on the click. The times come from
// listeners and a wrapped WebSocket.prototype.send that this bench adds before the panel's
// script runs; the panel itself is unchanged. Returns { taps: [pointerdown, click, send] per
// tap on CLOCK_MONOTONIC, calibration } (a page of its own, so a clock mapping of its own).
async function panelRun(tab, url) {
  await tab.addInitScript(() => {
    window.__tap = { downs: [], clicks: [], sends: [], done: null };
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      window.__tap.sends.push(performance.now());
      return send.call(this, data);
    };
    window.addEventListener('pointerdown', () => window.__tap.downs.push(performance.now()), true);
    window.addEventListener('click', () => window.__tap.clicks.push(performance.now()), true);
    document.addEventListener('DOMContentLoaded', () => {
      const reply = document.getElementById('status-reply');
      new MutationObserver(() => {
        const t = reply.textContent;
        if ((t.startsWith('OK') || t.startsWith('ERR')) && window.__tap.done) {
          const done = window.__tap.done;
          window.__tap.done = null;
          done(t);
        }
      }).observe(reply, { childList: true, characterData: true, subtree: true });
    });
  });
  await tab.goto(url);
  // An experiment: the panel without its transitions and animations, to see what its own
  // rendering costs the command path.
  if (process.env.ZOLT_PANEL_NO_MOTION)
    await tab.addStyleTag({ content: '*, *::before, *::after { transition: none !important; animation: none !important; }' });
  if (await tab.evaluate(() => window.crossOriginIsolated) !== true) throw new Error('the panel page is not isolated');
  const before = await calibrate(tab);
  const box = await tab.locator('[data-macro="1"]').boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await tab.mouse.move(x, y);
  for (let i = 0; i < panelTaps; i++) {
    const reply = tab.evaluate(() => new Promise((r) => { window.__tap.done = r; }));
    await tab.mouse.down();
    await new Promise((r) => setTimeout(r, touchMs));
    await tab.mouse.up();
    const text = await reply;
    if (!text.startsWith('OK')) throw new Error(`panel tap ${i}: ${text}`);
    await new Promise((r) => setTimeout(r, tapGapMs));
  }
  const t = await tab.evaluate(() => window.__tap);
  if (t.sends.length !== panelTaps || t.clicks.length !== panelTaps || t.downs.length !== panelTaps)
    throw new Error(`panel taps: ${t.downs.length} downs, ${t.clicks.length} clicks, ${t.sends.length} sends`);
  const after = await calibrate(tab);
  const cal = before.rtt <= after.rtt ? before : after;
  const mono = (v) => BigInt(Math.round(v * 1e6)) + cal.offset;
  return {
    taps: t.downs.map((d, i) => [mono(d), mono(t.clicks[i]), mono(t.sends[i])]),
    calibration: `${Number(cal.rtt) / 1000} ${Number(after.offset - before.offset) / 1000}`,
  };
}

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zolt-bench-chromium-'));
let status = 1;
let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: [...chromiumFlags, ...extraFlags],
  });
  const tab = context.pages()[0] || (await context.newPage());
  await tab.goto(`http://127.0.0.1:${server.address().port}/`);
  const url = `ws://127.0.0.1:${listenPort}/echo`;

  const before = await calibrate(tab);
  const sent = await tab.evaluate(([u, c, n, g]) => window.run(u, c, n, g), [url, command, taps, tapGapMs]);
  const clicks = await tab.evaluate(([u, c, n, t, g]) => window.runEarly(u, c, n, t, g),
                                    [url, command, earlyTaps, touchMs, tapGapMs]);
  const panelTab = await context.newPage();
  const panelTimes = await panelRun(panelTab, `http://127.0.0.1:${server.address().port}/panel/` +
                                               `?hostip=127.0.0.1:${listenPort}&fileid=bench`);
  await panelTab.close();
  await tab.bringToFront();
  const peerUrl = `ws://127.0.0.1:${peer.address().port}/echo`;
  const peerSent = await tab.evaluate(([u, c, n, g]) => window.run(u, c, n, g), [peerUrl, command, peerTaps, tapGapMs]);
  const after = await calibrate(tab);
  const cal = before.rtt <= after.rtt ? before : after;
  const mono = (t) => BigInt(Math.round(t * 1e6)) + cal.offset;
  for (const [s, r, o] of sent) process.stdout.write(`open ${mono(o)}\nsend ${mono(s)}\nreply ${mono(r)}\n`);
  for (const c of clicks) process.stdout.write(`early ${mono(c)}\n`);
  for (const [d, c, w] of panelTimes.taps) process.stdout.write(`panel-down ${d}\npanel-click ${c}\npanel-send ${w}\n`);
  peerSent.forEach(([s], i) => process.stdout.write(`peer-send ${mono(s)}\npeer-arrive ${arrivals[i]}\n`));
  arrivals.length = 0;
  for (let i = 0; i < peerTaps; i++) {
    const s = await nodeTap(peer.address().port, command);
    process.stdout.write(`node-send ${s}\nnode-arrive ${arrivals[i]}\n`);
    await new Promise((r) => setTimeout(r, tapGapMs));
  }
  const isolated = (await tab.evaluate(() => window.crossOriginIsolated)) ? 1 : 0;
  // A second mapping through both clocks' time origins (wall time of their zero), to check
  // the first: the difference of the two offsets, in us.
  const pageOrigin = await tab.evaluate(() => performance.timeOrigin);
  const h = process.hrtime.bigint();
  const nodeWall = performance.timeOrigin + performance.now();
  const originOffset = h - BigInt(Math.round(nodeWall * 1e6)) + BigInt(Math.round(pageOrigin * 1e6));
  process.stdout.write(`origin-check ${Number(originOffset - cal.offset) / 1000}\n`);
  process.stdout.write(`calibration ${Number(cal.rtt) / 1000} ${Number(after.offset - before.offset) / 1000} ${isolated}\n`);
  process.stdout.write(`panel-calibration ${panelTimes.calibration}\n`);

  // Last of the taps: the same taps from a Chromium with no DevTools client.
  {
    const freeProfile = fs.mkdtempSync(path.join(os.tmpdir(), 'zolt-bench-chromium-free-'));
    const q = new URLSearchParams({ url, cmd: command, n: String(taps), early: String(earlyTaps),
                                    touch: String(touchMs), gap: String(tapGapMs) });
    // As Playwright does for root: Chromium's sandbox refuses to start as root.
    const sandbox = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
    const free = spawn(chromiumPath, [...chromiumFlags, ...sandbox, ...extraFlags, `--user-data-dir=${freeProfile}`,
                                      `http://127.0.0.1:${server.address().port}/free?${q}`],
                       { stdio: 'ignore' });
    const exited = new Promise((r) => free.once('exit', () => r(null)));
    const timeout = new Promise((r) => setTimeout(() => r(null), 300000).unref());
    const text = await Promise.race([freeResult.promise, exited, timeout]);
    if (text === null) {
      free.kill('SIGKILL');
      throw new Error('the browser without DevTools sent no result');
    }
    const body = JSON.parse(text);
    free.kill('SIGTERM');
    await exited;
    fs.rmSync(freeProfile, { recursive: true, force: true });
    // Mapped through both clocks' time origins: a fetch's way there and back are too unequal
    // for the midpoint of the quickest one to hold (checked against a system trace, it put the
    // page clock a quarter of a millisecond off); the fetches are kept as a check.
    const fcal = body.before.rtt <= body.after.rtt ? body.before : body.after;
    const fetchOff = BigInt(fcal.mono) - BigInt(Math.round(fcal.mid * 1e6));
    const h = process.hrtime.bigint();
    const nodeWall = performance.timeOrigin + performance.now();
    const foff = h - BigInt(Math.round(nodeWall * 1e6)) + BigInt(Math.round(body.timeOrigin * 1e6));
    const fmono = (v) => BigInt(Math.round(v * 1e6)) + foff;
    for (const [s, r, o] of body.sent) process.stdout.write(`free-open ${fmono(o)}\nfree-send ${fmono(s)}\nfree-reply ${fmono(r)}\n`);
    for (const c of body.clicks) process.stdout.write(`free-early ${fmono(c)}\n`);
    const drift = (BigInt(body.after.mono) - BigInt(Math.round(body.after.mid * 1e6))) - (BigInt(body.before.mono) - BigInt(Math.round(body.before.mid * 1e6)));
    process.stdout.write(`free-calibration ${Math.round(fcal.rtt * 1000)} ${Number(drift) / 1000} ` +
                         `${Number(fetchOff - foff) / 1000} ${body.isolated ? 1 : 0}\n`);
  }

  for (let i = 0; i < xdotoolRuns; i++) {
    const at = await runXdotool();
    process.stdout.write(`xdotool ${at}\n`);
    await new Promise((r) => setTimeout(r, 5));
  }
  status = 0;
} catch (e) {
  console.error(String((e && e.stack) || e));
} finally {
  if (context) await context.close();
  server.close();
  peer.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
process.exit(status);
