// Headless Chromium sends one command from a page served on 127.0.0.1, as a panel's script
// does, and prints the reply; then a page with an opaque origin ("null") tries the same.
// usage: node chromium_client.mjs PORT COMMAND
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';

const [port, command] = process.argv.slice(2);

function findChromium() {
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
    } catch {}
  }
  throw new Error('chromium is not on PATH');
}

const page = `<!doctype html><html><head><title>panel</title></head><body><script>
window.send = (url, cmd) => new Promise((resolve) => {
  const ws = new WebSocket(url);
  let reply = null;
  ws.onopen = () => ws.send(cmd);
  ws.onmessage = (ev) => { reply = ev.data; };
  ws.onclose = () => resolve(reply);
  ws.onerror = () => {};
});
</script></body></html>`;

const server = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(page);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const webPort = server.address().port;

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zolt-chromium-'));
let status = 1;
let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: findChromium(),
    headless: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const tab = await context.newPage();
  await tab.goto(`http://127.0.0.1:${webPort}/?hostip=127.0.0.1:${port}&fileid=abc`);
  const url = `ws://127.0.0.1:${port}/echo`;
  const reply = await tab.evaluate(([u, c]) => window.send(u, c), [url, command]);
  process.stdout.write(`reply ${reply}\n`);

  // An opaque origin: the handshake is refused, so no reply arrives.
  await tab.setContent(page.replace('<title>panel</title>', '<title>sandboxed</title>'));
  const frame = await tab.evaluate(([u, c]) => new Promise((resolve) => {
    const f = document.createElement('iframe');
    f.sandbox = 'allow-scripts';
    f.srcdoc = `<script>const ws = new WebSocket(${JSON.stringify(u)});
      let r = null; ws.onopen = () => ws.send(${JSON.stringify(c)});
      ws.onmessage = (e) => { r = e.data; };
      ws.onclose = () => parent.postMessage(String(r), '*');<\/script>`;
    window.onmessage = (e) => resolve(e.data);
    document.body.appendChild(f);
  }), [url, command]);
  process.stdout.write(`sandboxed ${frame}\n`);
  status = 0;
} catch (e) {
  console.error(String(e));
} finally {
  if (context) await context.close();
  server.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
process.exit(status);
