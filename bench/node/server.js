// The Node.js peer of bench_cmdload: one command per connection, answered and closed, as a
// line over net or a text message over ws. Prints the port it listens on.
// usage: node server.js line|ws
'use strict';
const net = require('node:net');
const http = require('node:http');
const { WebSocketServer } = require('ws');

const proto = process.argv[2];
const reply = 'OK macro:1 Press a';

function ready(server) {
  server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
}

if (proto === 'line') {
  const server = net.createServer((sock) => {
    sock.setNoDelay(true);
    let buf = '';
    sock.on('data', (d) => {
      buf += d.toString('latin1');
      if (buf.includes('\n')) sock.end(reply + '\n');
    });
    sock.on('error', () => {});
  });
  ready(server);
} else {
  const server = http.createServer();
  const wss = new WebSocketServer({ server, perMessageDeflate: false });
  wss.on('connection', (ws) => {
    ws.once('message', () => ws.send(reply, () => ws.terminate()));
    ws.on('error', () => {});
  });
  ready(server);
}
