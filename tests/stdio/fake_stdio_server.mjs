// A scripted MCP server on stdin and stdout, for what published servers do
// rarely: junk on stdout, answers out of order, requests of its own, dying
// in the middle of a call, no longer reading, ignoring the end of its input
// or SIGTERM. Every line it receives is appended, exactly as read, to the
// file FAKE_STDIO_LOG names; its arguments are written as a JSON array to
// the file FAKE_STDIO_ARGS names.
//
// node fake_stdio_server.mjs [--ignore-stdin-close] [--ignore-sigterm]
//                            [--exit-at-start N] [--grandchild FILE]
//                            [--daemon FILE] [--silent-before-initialize]
//
// --silent-before-initialize: requests before initialize get no answer, as
// some servers of the handshake's era do.
//
// Tools (tools/call "name"): echo (its arguments back as JSON), gather
// (held until "n" gather calls are in, then answered newest first), exit
// (exits with "code", or kills itself with "signal", without answering),
// junk (junk lines first), ask (asks the client for a ping and a sampling
// call, then answers with the two answers it got), stderr (lines on
// stderr), big (an answer line of "bytes" bytes, its id first, or last with
// "idLast"), deaf (answers, then reads nothing more), flood (answers, then
// reads nothing more and sends pings with ids of "idBytes" bytes as fast as
// its stdout takes them), mute (closes its stdout without answering, and
// runs on), noise ("lines" lines on stderr at once, then answers), changed
// (says its tool list changed, then answers).

import { spawn } from 'node:child_process';
import { appendFileSync, closeSync, writeFileSync, writeSync } from 'node:fs';

const args = process.argv.slice(2);
const flag = (name) => args.includes(name);
const option = (name) => {
  const i = args.indexOf(name);
  return i < 0 ? undefined : args[i + 1];
};
const LOG = process.env.FAKE_STDIO_LOG;

// The arguments as the server got them, for a test of what the gateway passes.
if (process.env.FAKE_STDIO_ARGS) writeFileSync(process.env.FAKE_STDIO_ARGS, JSON.stringify(args));
if (option('--exit-at-start') !== undefined) {
  process.stderr.write('giving up at once\n');
  process.exit(Number(option('--exit-at-start')));
}
if (option('--grandchild') !== undefined) {
  // Stays in the server's process group; the gateway must not leave it behind.
  const sleeper = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: 'ignore' });
  writeFileSync(option('--grandchild'), String(sleeper.pid));
}
if (option('--daemon') !== undefined) {
  // Leaves the server's process group and session, as a daemon does.
  const daemon = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: 'ignore', detached: true });
  daemon.unref();
  writeFileSync(option('--daemon'), String(daemon.pid));
}
if (flag('--ignore-sigterm')) process.on('SIGTERM', () => process.stderr.write('SIGTERM ignored\n'));

const send = (message) => process.stdout.write(JSON.stringify(message) + '\n');
const text = (value) => ({ content: [{ type: 'text', text: typeof value === 'string' ? value : JSON.stringify(value) }] });
const answer = (id, result) => send({ jsonrpc: '2.0', id, result });

let gathered = [];
const asked = new Map();
let nextAsk = 0;

function callTool(id, name, a) {
  switch (name) {
    case 'echo':
      return answer(id, text(a));
    case 'gather':
      gathered.push({ id, a });
      if (gathered.length < a.n) return;
      for (const g of gathered.reverse()) answer(g.id, text(g.a));
      gathered = [];
      return;
    case 'exit':
      if (a.signal) return process.kill(process.pid, a.signal);
      return process.exit(a.code);
    case 'junk':
      process.stdout.write('not json at all\n');
      process.stdout.write('[1,2,3]\n');
      process.stdout.write('{"jsonrpc":"2.0"}\n');
      process.stdout.write('{"jsonrpc":"2.0","id":999999,"result":{"late":true}}\n');
      process.stdout.write('{"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}}\n');
      process.stdout.write('x'.repeat(3000) + '\n');
      return answer(id, text({ after: 'junk' }));
    case 'ask': {
      const pending = [];
      for (const [method, requestID] of [['ping', `s${nextAsk++}`], ['sampling/createMessage', 1000 + nextAsk++]]) {
        pending.push(new Promise((resolve) => asked.set(String(requestID), resolve)));
        send({ jsonrpc: '2.0', id: requestID, method, params: {} });
      }
      return Promise.all(pending).then((lines) => answer(id, { content: lines.map((l) => ({ type: 'text', text: `got ${l}` })) }));
    }
    case 'stderr':
      process.stderr.write('first line from the server\n');
      process.stderr.write('y'.repeat(2000) + '\n');
      process.stderr.write('tab\there\r\n');
      return answer(id, text('logged'));
    case 'big': {
      const filler = 'z'.repeat(a.bytes);
      const body = JSON.stringify(text(filler));
      const line = a.idLast ? `{"result":${body},"jsonrpc":"2.0","id":${id}}` : `{"jsonrpc":"2.0","id":${id},"result":${body}}`;
      return process.stdout.write(line + '\n');
    }
    case 'deaf':
      answer(id, text('no longer reading'));
      process.stdin.pause();
      process.stdin.removeAllListeners('data');
      setInterval(() => {}, 1000);
      return;
    case 'flood': {
      answer(id, text('flooding'));
      process.stdin.pause();
      process.stdin.removeAllListeners('data');
      const pad = 'p'.repeat(a.idBytes);
      let n = 0;
      const more = () => {
        while (process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: `${n++}${pad}`, method: 'ping' }) + '\n'));
        process.stdout.once('drain', more);
      };
      more();
      return;
    }
    case 'mute':
      closeSync(1);
      setInterval(() => {}, 1000);
      return;
    case 'changed':
      send({ jsonrpc: '2.0', method: 'notifications/tools/list_changed' });
      return answer(id, text('changed'));
    case 'noise':
      for (let i = 0; i < a.lines; i++) writeSync(2, `noise ${i}\n`);
      return answer(id, text('noisy'));
    default:
      return send({ jsonrpc: '2.0', id, error: { code: -32602, message: `Unknown tool: ${name}` } });
  }
}

let initialized = false;

function take(line) {
  if (LOG) appendFileSync(LOG, line + '\n');
  const m = JSON.parse(line);
  if (m.method === undefined) {
    // An answer to one of our own requests.
    asked.get(String(m.id))?.(line);
    return;
  }
  if (m.id === undefined) return;
  if (m.method === 'initialize') initialized = true;
  if (!initialized && flag('--silent-before-initialize')) return;
  switch (m.method) {
    case 'initialize':
      return answer(m.id, { protocolVersion: '2024-11-05', capabilities: { tools: {} }, serverInfo: { name: 'fake', version: '1' } });
    case 'ping':
      return answer(m.id, {});
    case 'tools/call':
      return callTool(m.id, m.params.name, m.params.arguments ?? {});
    default:
      return send({ jsonrpc: '2.0', id: m.id, error: { code: -32601, message: 'Method not found' } });
  }
}

let buffered = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  buffered += chunk;
  let nl;
  while ((nl = buffered.indexOf('\n')) >= 0) {
    const line = buffered.slice(0, nl);
    buffered = buffered.slice(nl + 1);
    take(line);
  }
});
process.stdin.on('end', () => {
  if (LOG) appendFileSync(LOG, '<end of input>\n');
  if (flag('--ignore-stdin-close')) {
    setInterval(() => {}, 1000);
    return;
  }
  process.exit(0);
});
