// Sends one command over Node's built-in WebSocket and prints the reply.
// usage: node --experimental-websocket node_ws_client.mjs PORT COMMAND
const [port, command] = process.argv.slice(2);
const ws = new WebSocket(`ws://127.0.0.1:${port}/echo`);
const timer = setTimeout(() => {
  console.error('no reply in time');
  process.exit(2);
}, 10000);
let replied = false;
ws.onopen = () => ws.send(command);
ws.onmessage = (ev) => {
  replied = true;
  process.stdout.write(`reply ${ev.data}\n`);
};
ws.onerror = (ev) => console.error(`error ${ev.message ?? ''}`);
ws.onclose = () => {
  clearTimeout(timer);
  process.stdout.write('closed\n');
  process.exit(replied ? 0 : 1);
};
