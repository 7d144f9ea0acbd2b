// A scriptable HTTPS peer that plays the online service for the client's tests, including
// the replies a sound service never sends.
//
//   node service_peer.mjs CERT KEY SCRIPT LOG
//
// SCRIPT is a JSON file, read again whenever it changes (which restarts every sequence):
//   { "METHOD /path": REPLY or [REPLY, ...], ... }
// A path may hold "*" for one segment. A list is played in order, its last reply repeating.
// Unlisted routes answer 404 with an empty body. REPLY members:
//   status, reason         status code (default 200) and reason phrase (Node's default)
//   json / body            a JSON value to send, or a raw text
//   generate: N            a body of N bytes "x", streamed, with its Content-Length
//   prefix, suffix, padTo  PREFIX, spaces and SUFFIX making a body of padTo bytes
//   hang: true             never answer
//   stallAfter: N          send the head and N bytes of the body, then stop sending
//   dropAfter: N           announce the full length, send N bytes, then reset the connection
//   holdUntil: K           keep the reply until K held replies wait (at most holdMs, 3000)
// Every request is appended to LOG as one JSON line before it is answered: method, path,
// headers, body, the client's port and how many requests were in progress.
import fs from 'node:fs';
import https from 'node:https';

const [cert, key, scriptPath, logPath] = process.argv.slice(2);

let scriptText = null;
let script = {};
let counters = new Map();
function loadScript() {
  let text = '{}';
  try { text = fs.readFileSync(scriptPath, 'utf8'); } catch { }
  if (text !== scriptText) {
    scriptText = text;
    try { script = JSON.parse(text); } catch { script = {}; }
    counters = new Map();
  }
}

function matchRoute(method, path) {
  const want = `${method} ${path}`;
  if (Object.hasOwn(script, want)) return want;
  for (const k of Object.keys(script)) {
    if (!k.includes('*')) continue;
    const re = new RegExp('^' + k.split('*').map(s => s.replace(/[.+?^${}()|[\]\\]/g, '\\$&')).join('[^/]+') + '$');
    if (re.test(want)) return k;
  }
  return null;
}

function nextReply(route) {
  const r = script[route];
  if (!Array.isArray(r)) return r;
  const i = counters.get(route) ?? 0;
  counters.set(route, i + 1);
  return r[Math.min(i, r.length - 1)];
}

let inFlight = 0;
const held = [];
function releaseHeld() {
  while (held.length) held.shift()();
}

function writeGenerated(res, total, stopAt, done) {
  const chunk = Buffer.alloc(1 << 16, 'x');
  let sent = 0;
  const limit = stopAt ?? total;
  function pump() {
    while (sent < limit) {
      const n = Math.min(chunk.length, limit - sent);
      sent += n;
      if (!res.write(n === chunk.length ? chunk : chunk.subarray(0, n))) {
        res.once('drain', pump);
        return;
      }
    }
    done();
  }
  pump();
}

function answer(req, res, reply) {
  const status = reply.status ?? 200;
  const head = (len) => {
    const h = { 'Content-Type': 'application/json' };
    if (len !== undefined) h['Content-Length'] = String(len);
    if (reply.reason !== undefined) res.writeHead(status, reply.reason, h);
    else res.writeHead(status, h);
  };
  if (reply.generate !== undefined) {
    head(reply.generate);
    writeGenerated(res, reply.generate, reply.stallAfter ?? reply.dropAfter, () => {
      if (reply.dropAfter !== undefined) req.socket.destroy();
      else if (reply.stallAfter === undefined) res.end();
    });
    return;
  }
  let body = '';
  if (reply.json !== undefined) body = JSON.stringify(reply.json);
  else if (reply.body !== undefined) body = reply.body;
  if (reply.prefix !== undefined) {
    const suffix = reply.suffix ?? '';
    const fill = reply.padTo - Buffer.byteLength(reply.prefix) - Buffer.byteLength(suffix);
    body = reply.prefix + ' '.repeat(Math.max(0, fill)) + suffix;
  }
  const buf = Buffer.from(body);
  head(buf.length);
  if (reply.stallAfter !== undefined) { res.write(buf.subarray(0, reply.stallAfter)); return; }
  if (reply.dropAfter !== undefined) {
    res.write(buf.subarray(0, reply.dropAfter), () => req.socket.destroy());
    return;
  }
  res.end(buf);
}

const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    loadScript();
    inFlight++;
    res.on('close', () => { inFlight--; });
    const entry = {
      method: req.method, path: req.url, headers: req.headers,
      body: Buffer.concat(chunks).toString('utf8'), port: req.socket.remotePort, inFlight,
    };
    fs.appendFileSync(logPath, JSON.stringify(entry) + '\n');
    const route = matchRoute(req.method, req.url);
    const reply = route === null ? { status: 404, body: '' } : nextReply(route);
    if (reply.hang) return;
    if (reply.holdUntil !== undefined) {
      held.push(() => answer(req, res, reply));
      if (held.length >= reply.holdUntil) releaseHeld();
      else setTimeout(releaseHeld, reply.holdMs ?? 3000);
      return;
    }
    answer(req, res, reply);
  });
});
server.keepAliveTimeout = 60000;
server.listen(0, '127.0.0.1', () => {
  process.stderr.write(`listening on port ${server.address().port}\n`);
});
process.on('SIGTERM', () => process.exit(0));
// A peer that breaks connections on purpose must not stop on the errors that follow.
process.on('uncaughtException', (e) => process.stderr.write(`peer error: ${e.stack}\n`));
server.on('clientError', (e, socket) => socket.destroy());
