// A network mutation run: a fake MCP server that answers every tool call
// with a randomly framed answer (a length, chunks of random sizes, the
// close, gzip, interim heads, bare LF heads, HTTP/1.0), often mutated
// (bytes flipped, inserted, dropped or cut, a wrong length, a bad chunk size,
// a 101, an odd status or coding, no status line, another call's answer,
// stray bytes after it, a reset, a close before answering), written in random
// pieces; and a driver that posts EXCHANGES queries to the gateway, each
// asking the tool to echo a unique checked token. Every query must be
// answered; an answer that parses may carry its own token or none, never
// another query's; and no call reaches the server twice (the fake logs
// "DUPLICATE call TOKEN").
//
// Usage: node mutate.mjs serve                       prints "mutate-mcp listening on PORT"
//        node mutate.mjs drive GATEWAY_PORT EXCHANGES [WORKERS]
// Seeded by MUTATE_SEED (default 1), so a failing run can be repeated.

import http from 'node:http';
import net from 'node:net';
import zlib from 'node:zlib';

let seed = Number(process.env.MUTATE_SEED ?? 1) >>> 0 || 1;
function random() {
  // xorshift32: the same run for the same seed.
  seed ^= seed << 13; seed >>>= 0;
  seed ^= seed >>> 17;
  seed ^= seed << 5; seed >>>= 0;
  return seed / 0x100000000;
}
const below = (n) => Math.floor(random() * n);
const pick = (list) => list[below(list.length)];

// A token is a number and a check over it, so that a token changed by a
// mutation is told from another query's.
function check(n) {
  let h = 2166136261;
  for (const c of String(n)) h = Math.imul(h ^ c.charCodeAt(0), 16777619) >>> 0;
  return (h % 1000000).toString().padStart(6, '0');
}
const tokenOf = (n) => `tok${n}x${check(n)}`;
const tokenRE = /tok(\d+)x(\d{6})/g;

// ---- the fake MCP server -------------------------------------------------

const SESSION = 'sess-mutate-0123456789';
const recent = [];  // [id, token] of the last calls, for answers to the wrong call
const seenTokens = new Set();

function dataLine(id, token) {
  const text = JSON.stringify({ v: token });
  return `event: message\ndata: ${JSON.stringify({ jsonrpc: '2.0', id, result: { content: [{ type: 'text', text }] } })}\n\n`;
}

function chunked(body) {
  const parts = [];
  for (let at = 0; at < body.length;) {
    const n = 1 + below(Math.min(64, body.length - at));
    const ext = random() < 0.1 ? ';x=y' : '';
    parts.push(Buffer.from(n.toString(16) + ext + '\r\n'), body.subarray(at, at + n), Buffer.from('\r\n'));
    at += n;
  }
  parts.push(Buffer.from(random() < 0.2 ? '0\r\nX-Trailer: t\r\n\r\n' : '0\r\n\r\n'));
  return Buffer.concat(parts);
}

// One framed answer; close says whether the connection must end after it.
function frame(body) {
  let headers = ['Content-Type: text/event-stream'];
  let payload = Buffer.from(body);
  const gzip = random() < 0.25;
  if (gzip) { payload = zlib.gzipSync(payload); headers.push('Content-Encoding: gzip'); }
  const way = pick(['length', 'length', 'chunked', 'chunked', 'close', 'http10']);
  let status = 'HTTP/1.1 200 OK';
  let close = false;
  if (way === 'length') headers.push(`Content-Length: ${payload.length}`);
  if (way === 'chunked') { headers.push('Transfer-Encoding: chunked'); payload = chunked(payload); }
  if (way === 'close') { headers.push('Connection: close'); close = true; }
  if (way === 'http10') { status = 'HTTP/1.0 200 OK'; headers.push(`Content-Length: ${payload.length}`); close = true; }
  if (random() < 0.2) headers.push('Keep-Alive: timeout=' + (1 + below(10)));
  let interim = '';
  if (random() < 0.1) interim = pick(['HTTP/1.1 100 Continue\r\n\r\n', 'HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n']);
  const eol = random() < 0.1 ? '\n' : '\r\n';
  const head = interim + [status, ...headers].join(eol) + eol + eol;
  return { bytes: Buffer.concat([Buffer.from(head), payload]), close };
}

function mutate(bytes) {
  const b = Buffer.from(bytes);
  switch (below(12)) {
    case 0: for (let i = 0; i < 1 + below(4); i++) b[below(b.length)] ^= 1 << below(8); return b;
    case 1: { const at = below(b.length); return Buffer.concat([b.subarray(0, at), Buffer.from([below(256), below(256)]), b.subarray(at)]); }
    case 2: { const at = below(b.length); return Buffer.concat([b.subarray(0, at), b.subarray(at + 1 + below(8))]); }
    case 3: return b.subarray(0, below(b.length));
    case 4: return Buffer.from(b.toString('latin1').replace(/Content-Length: (\d+)/, (m, n) => `Content-Length: ${Math.max(0, Number(n) + pick([-5, -1, 1, 7]))}`), 'latin1');
    case 5: return Buffer.from(b.toString('latin1').replace(/\r\n([0-9a-f]+)\r\n/, pick(['\r\nzz\r\n', '\r\nffffffffffffffffff\r\n', '\r\n-1\r\n'])), 'latin1');
    case 6: return Buffer.from(pick(['HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n', 'HTTP/1.1 099 Low\r\nContent-Length: 0\r\n\r\n', 'HTTP/1.1 600 High\r\nContent-Length: 0\r\n\r\n']));
    case 7: return Buffer.from(b.toString('latin1').replace('Transfer-Encoding: chunked', pick(['Transfer-Encoding: gzip, chunked', 'Transfer-Encoding: identity', 'Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked'])), 'latin1');
    case 8: return Buffer.from('hello, no status line\n');
    case 9: return Buffer.concat([b, Buffer.from('HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray')]);
    case 10: return Buffer.concat([Buffer.from('HTTP/1.1 200 OK\r\nX-Big: '), Buffer.alloc(70000, 'x'), Buffer.from('\r\n\r\n')]);
    default: return Buffer.from(b.toString('latin1').replace(/[\x00-\x1f]/, String.fromCharCode(below(32))), 'latin1');
  }
}

// Writes bytes in random pieces, a little apart, then ends or resets.
function writePieces(socket, bytes, ending) {
  const pieces = [];
  for (let at = 0; at < bytes.length;) {
    const n = 1 + below(random() < 0.5 ? 16 : 2048);
    pieces.push(bytes.subarray(at, at + n));
    at += n;
  }
  const next = () => {
    if (socket.destroyed) return;
    if (pieces.length === 0) {
      if (ending === 'reset') socket.resetAndDestroy();
      else if (ending === 'close') socket.end();
      return;
    }
    socket.write(pieces.shift());
    if (random() < 0.3) setTimeout(next, below(3)); else setImmediate(next);
  };
  next();
}

function answer(socket, req) {
  let msg;
  try { msg = JSON.parse(req.body); } catch { msg = {}; }
  if (msg.method === 'initialize') {
    const body = `event: message\ndata: ${JSON.stringify({ jsonrpc: '2.0', id: msg.id, result: { protocolVersion: '2024-11-05', capabilities: {}, serverInfo: { name: 'mutate', version: '1' } } })}\n\n`;
    socket.write(`HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nMcp-Session-Id: ${SESSION}\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
    return;
  }
  if (msg.method !== 'tools/call') {
    socket.write('HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  const token = msg.params?.arguments?.v ?? '';
  // A call that reaches the server twice was sent twice.
  if (seenTokens.has(token)) console.log(`DUPLICATE call ${token}`);
  seenTokens.add(token);
  let id = msg.id, echoed = token;
  recent.push([id, token]);
  if (recent.length > 64) recent.shift();
  // Another call's answer, whole and well framed.
  if (random() < 0.03 && recent.length > 1) [id, echoed] = pick(recent);
  if (random() < 0.03) { socket.resetAndDestroy(); return; }
  if (random() < 0.02) { socket.end(); return; }
  const framed = frame(dataLine(id, echoed));
  const mutated = random() < 0.3;
  const bytes = mutated ? mutate(framed.bytes) : framed.bytes;
  // A mutated answer may have lost its end, so its connection ends after it.
  const ending = mutated ? (random() < 0.2 ? 'reset' : 'close') : framed.close ? 'close' : 'keep';
  writePieces(socket, bytes, ending);
}

function serve() {
  const server = net.createServer((socket) => {
    socket.setNoDelay(true);
    let buf = Buffer.alloc(0);
    socket.on('error', () => {});
    socket.on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      for (;;) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buf.subarray(0, end).toString('latin1');
        const m = /\r\ncontent-length:\s*(\d+)/i.exec(head);
        const length = m ? Number(m[1]) : 0;
        if (buf.length < end + 4 + length) return;
        const body = buf.subarray(end + 4, end + 4 + length).toString();
        buf = buf.subarray(end + 4 + length);
        answer(socket, { head, body });
      }
    });
  });
  server.listen(0, '127.0.0.1', () => console.log(`mutate-mcp listening on ${server.address().port}`));
}

// ---- the driver ----------------------------------------------------------

async function drive(port, exchanges, workers) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: workers });
  const counts = { answered: 0, ownToken: 0, noToken: 0, wrongToken: 0, failed: 0, transport: 0, late: 0 };
  const wrong = [];
  const causes = new Map();  // failures by their cause, numbers masked
  let next = 0;
  const one = (n) => new Promise((resolve) => {
    const token = tokenOf(n);
    const body = JSON.stringify({ tool: 'echo', args: { v: token } });
    const started = Date.now();
    const req = http.request({ host: '127.0.0.1', port, path: '/query', method: 'POST', agent,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) } }, (res) => {
      const parts = [];
      res.on('data', (c) => parts.push(c));
      res.on('end', () => {
        if (Date.now() - started > 35000) counts.late++;
        counts.answered++;
        const text = Buffer.concat(parts).toString();
        let envelope = {};
        try { envelope = JSON.parse(text); } catch { /* counted below */ }
        if (envelope.error !== undefined) {
          counts.failed++;
          const cause = String(envelope.error).replace(/^Post "[^"]*": /, '').replace(/[0-9]+/g, 'N').slice(0, 90);
          causes.set(cause, (causes.get(cause) ?? 0) + 1);
        }
        const seen = [...text.matchAll(tokenRE)].filter(([, num, sum]) => check(Number(num)) === sum);
        if (seen.some(([t]) => t !== token)) {
          counts.wrongToken++;
          if (wrong.length < 5) wrong.push({ token, text });
        } else if (seen.length > 0) counts.ownToken++;
        else counts.noToken++;
        resolve();
      });
    });
    req.setTimeout(40000, () => req.destroy(new Error('no answer in 40 s')));
    req.on('error', () => { counts.transport++; resolve(); });
    req.end(body);
  });
  const worker = async () => { while (next < exchanges) await one(next++); };
  await Promise.all(Array.from({ length: workers }, worker));
  agent.destroy();
  console.log(JSON.stringify(counts));
  for (const [cause, n] of [...causes].sort((a, b) => b[1] - a[1]).slice(0, 15)) console.log(String(n).padStart(6), cause);
  for (const w of wrong) console.log('WRONG', JSON.stringify(w));
  const ok = counts.answered === exchanges && counts.wrongToken === 0 && counts.transport === 0 && counts.late === 0;
  process.exit(ok ? 0 : 1);
}

const [mode, ...rest] = process.argv.slice(2);
if (mode === 'serve') serve();
else if (mode === 'drive') drive(Number(rest[0]), Number(rest[1] ?? 20000), Number(rest[2] ?? 32));
else { console.error('usage: node mutate.mjs serve | drive GATEWAY_PORT [EXCHANGES] [WORKERS]'); process.exit(2); }
