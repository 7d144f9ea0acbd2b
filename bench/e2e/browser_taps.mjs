// The browser side of bench_e2e: headless Chromium sends TAPS commands to the agent, one
// WebSocket per tap as a panel does, from a page served on 127.0.0.1; then this process
// starts `xdotool key KEY` XDOTOOL times, the baseline a client could use instead.
//
// usage: node browser_taps.mjs LISTEN_PORT COMMAND TAPS XDOTOOL KEY
//
// Prints, on standard output, times on CLOCK_MONOTONIC in nanoseconds (the clock of
// std::chrono::steady_clock in the benchmark, and of process.hrtime here):
//   send NS       the moment the page called ws.send for tap i (socket already open)
//   reply NS      the moment the page received the reply of tap i
//   xdotool NS    the moment xdotool i was spawned
//   calibration RTT_US DRIFT_US
// The page's clock (performance.now) is mapped onto CLOCK_MONOTONIC by bracketing
// page.evaluate calls with process.hrtime and keeping the one with the shortest round trip;
// the mapping's error is at most half that round trip (printed as RTT_US), plus the
// page clock's own coarsening (100 us in Chromium without cross-origin isolation).

import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';

import { chromiumFlags, findChromium, loadPlaywrightChromium, playwrightMissing } from '../../tests/chromium.mjs';

const [listenPort, command, tapsArg, xdotoolArg, key] = process.argv.slice(2);
const taps = Number(tapsArg);
const xdotoolRuns = Number(xdotoolArg);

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
  const ws = new WebSocket(url);
  let sentAt = 0;
  ws.onopen = () => { sentAt = performance.now(); ws.send(cmd); };
  ws.onmessage = (ev) => {
    ws.onclose = null;
    ws.close();
    const repliedAt = performance.now();
    if (String(ev.data).startsWith('OK')) resolve([sentAt, repliedAt]); else reject(new Error(ev.data));
  };
  ws.onclose = () => reject(new Error('closed without a reply'));
});
window.run = async (url, cmd, n) => {
  const sent = [];
  for (let i = 0; i < n; i++) sent.push(await window.tap(url, cmd));
  return sent;
};
</script></body></html>`;

const server = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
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
  const sent = await tab.evaluate(([u, c, n]) => window.run(u, c, n), [url, command, taps]);
  const after = await calibrate(tab);
  const cal = before.rtt <= after.rtt ? before : after;
  const mono = (t) => BigInt(Math.round(t * 1e6)) + cal.offset;
  for (const [s, r] of sent) process.stdout.write(`send ${mono(s)}\nreply ${mono(r)}\n`);
  process.stdout.write(`calibration ${Number(cal.rtt) / 1000} ${Number(after.offset - before.offset) / 1000}\n`);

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
