// The browser side of bench_e2e: headless Chromium sends TAPS commands to the agent, one
// WebSocket per tap as a panel does, from a page served on 127.0.0.1; then this process
// starts `xdotool key KEY` XDOTOOL times, the baseline a client could use instead.
//
// usage: node browser_taps.mjs LISTEN_PORT COMMAND TAPS XDOTOOL KEY
// (ZOLT_TAP_GAP_MS: the pause between taps, 30 ms unless set)
//
// Prints, on standard output, times on CLOCK_MONOTONIC in nanoseconds (the clock of
// std::chrono::steady_clock in the benchmark, and of process.hrtime here):
//   open NS       the moment the page created the WebSocket of tap i (a panel does this on
//                 each tap, so the handshake is part of what the user waits for)
//   send NS       the moment the page called ws.send for tap i (socket already open)
//   reply NS      the moment the page received the reply of tap i
//   xdotool NS    the moment xdotool i was spawned
//   calibration RTT_US DRIFT_US ISOLATED
//   origin-check US  how far a mapping through both clocks' time origins lands from it
// The page's clock (performance.now) is mapped onto CLOCK_MONOTONIC by bracketing
// page.evaluate calls with process.hrtime and keeping the one with the shortest round trip;
// the mapping's error is at most half that round trip (printed as RTT_US), plus the
// page clock's own coarsening: the page is served cross-origin isolated (COOP and COEP), which
// lets Chromium keep performance.now at 5 us instead of 100 us; ISOLATED says whether it did.

import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';

import { chromiumFlags, findChromium, loadPlaywrightChromium, playwrightMissing } from '../../tests/chromium.mjs';

const [listenPort, command, tapsArg, xdotoolArg, key] = process.argv.slice(2);
const taps = Number(tapsArg);
const xdotoolRuns = Number(xdotoolArg);
const tapGapMs = Number(process.env.ZOLT_TAP_GAP_MS ?? 30);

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

const server = http.createServer((req, res) => {
  res.writeHead(200, {
    'Content-Type': 'text/html; charset=utf-8',
    'Cross-Origin-Opener-Policy': 'same-origin',
    'Cross-Origin-Embedder-Policy': 'require-corp',
  });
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

function runXdotool() {
  return new Promise((resolve, reject) => {
    const at = process.hrtime.bigint();
    const child = spawn('xdotool', ['key', key], { stdio: 'ignore' });
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve(at) : reject(new Error(`xdotool exited ${code}`))));
  });
}

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zolt-bench-chromium-'));
let status = 1;
let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: chromiumFlags,
  });
  const tab = context.pages()[0] || (await context.newPage());
  await tab.goto(`http://127.0.0.1:${server.address().port}/`);
  const url = `ws://127.0.0.1:${listenPort}/echo`;

  const before = await calibrate(tab);
  const sent = await tab.evaluate(([u, c, n, g]) => window.run(u, c, n, g), [url, command, taps, tapGapMs]);
  const after = await calibrate(tab);
  const cal = before.rtt <= after.rtt ? before : after;
  const mono = (t) => BigInt(Math.round(t * 1e6)) + cal.offset;
  for (const [s, r, o] of sent) process.stdout.write(`open ${mono(o)}\nsend ${mono(s)}\nreply ${mono(r)}\n`);
  const isolated = (await tab.evaluate(() => window.crossOriginIsolated)) ? 1 : 0;
  // A second mapping through both clocks' time origins (wall time of their zero), to check
  // the first: the difference of the two offsets, in us.
  const pageOrigin = await tab.evaluate(() => performance.timeOrigin);
  const h = process.hrtime.bigint();
  const nodeWall = performance.timeOrigin + performance.now();
  const originOffset = h - BigInt(Math.round(nodeWall * 1e6)) + BigInt(Math.round(pageOrigin * 1e6));
  process.stdout.write(`origin-check ${Number(originOffset - cal.offset) / 1000}\n`);
  process.stdout.write(`calibration ${Number(cal.rtt) / 1000} ${Number(after.offset - before.offset) / 1000} ${isolated}\n`);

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
  fs.rmSync(profile, { recursive: true, force: true });
}
process.exit(status);
