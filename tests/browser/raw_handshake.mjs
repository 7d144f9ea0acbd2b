// Sends a raw WebSocket handshake with the given Origin ("-" for none) and prints what the
// server answered before it closed.
// usage: node raw_handshake.mjs PORT ORIGIN
import net from 'node:net';

const [port, origin] = process.argv.slice(2);
const sock = net.connect(Number(port), '127.0.0.1');
let answer = '';
sock.on('connect', () => {
  let req = 'GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n';
  if (origin !== '-') req += `Origin: ${origin}\r\n`;
  sock.write(req + '\r\n');
});
sock.on('data', (d) => {
  answer += d.toString('latin1');
  // Closes a served handshake from our side: no frame will follow.
  if (answer.includes('\r\n\r\n') && answer.startsWith('HTTP/1.1 101')) sock.end();
});
sock.on('error', () => {});
sock.on('close', () => {
  process.stdout.write(JSON.stringify(answer) + '\n');
  process.exit(0);
});
setTimeout(() => process.exit(2), 10000);
