// The reference: a Node.js `ws` server speaking the benchmark's control
// messages (see serve.cpp) and broadcasting the very bytes our server sends.
//   node --expose-gc ref_server.js PAGE.json on|off
// Prints PORT=<n>; standard input: "rss" answers RSS=<bytes>, "quit" ends.
'use strict';
const fs = require('fs');
const readline = require('readline');
const { WebSocketServer } = require('ws');

const page = fs.readFileSync(process.argv[2]);
const compression = process.argv[3] === 'on';
const wss = new WebSocketServer({
  host: '127.0.0.1',
  port: 0,
  maxPayload: 10 * 1024 * 1024,
  perMessageDeflate: compression
    ? { zlibDeflateOptions: { level: 1 }, serverNoContextTakeover: true, clientNoContextTakeover: true, threshold: 0 }
    : false,
});
const subscribers = new Set();

wss.on('connection', (ws) => {
  ws.on('message', (data) => {
    let m;
    try { m = JSON.parse(data); } catch (e) { return; }
    switch (m.type) {
      case 'subscribe': subscribers.add(ws); break;
      case 'bench_sync': ws.send('{"type":"bench_ack"}'); break;
      case 'bench_broadcast': {
        const count = (m.payload && m.payload.count) || 1;
        for (let i = 0; i < count; i++) for (const s of subscribers) s.send(page, { binary: false });
        break;
      }
      case 'bench_ping_all': {
        const beat = Buffer.from(JSON.stringify({ type: 'heartbeat', timestamp: new Date().toISOString() }));
        for (const c of wss.clients) c.send(beat, { binary: false });
        break;
      }
    }
  });
  ws.on('close', () => subscribers.delete(ws));
});
wss.on('listening', () => console.log(`PORT=${wss.address().port}`));

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (line === 'rss') {
    if (global.gc) global.gc();
    console.log(`RSS=${process.memoryUsage().rss}`);
  } else if (line === 'quit') {
    process.exit(0);
  }
}).on('close', () => process.exit(0));
