// A slow crowd against the pending budget, and a caller beside it: CROWD
// connections from 127.0.0.1 each declare a body of 800 KiB on CROWD_PATH
// and then send one byte of it every 20 s (about 4 bytes/s in all for 82),
// more declaring 8 KiB fill what is left until one is refused; then a caller with the token posts a 64 KiB query on a fresh connection
// every 250 ms from VICTIM_ADDR. Prints what the crowd was answered, and
// the caller's answers by status with the time of the first 503.
//
// Usage: node crowd.mjs PORT TOKEN SECONDS
// Environment: CROWD (82), CROWD_PATH (/healthz), CROWD_TOKEN=1 to give the
// crowd the token, VICTIM_ADDR (127.0.0.2).

import net from 'node:net';

const [port, token, seconds] = [Number(process.argv[2]), process.argv[3], Number(process.argv[4])];
const crowdSize = Number(process.env.CROWD ?? 82);
const crowdPath = process.env.CROWD_PATH ?? '/healthz';
const crowdAuth = process.env.CROWD_TOKEN === '1' ? `Authorization: Bearer ${token}\r\n` : '';
const victimAddr = process.env.VICTIM_ADDR ?? '127.0.0.2';
const declared = 800 * 1024;

const crowdAnswers = {};
const sockets = [];
let crowdOpen = 0;

// One of the crowd: a head declaring length bytes (Expect: 100-continue, so
// that the gateway says when it holds them), then a byte every 20 s.
// Resolves with 'held' once told to go on, or with the answer's status.
function hold(length) {
  return new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1', localAddress: '127.0.0.1' });
    s.setNoDelay(true);
    let got = '';
    let told = false;
    s.on('connect', () => {
      ++crowdOpen;
      s.write(`POST ${crowdPath} HTTP/1.1\r\nHost: x\r\n${crowdAuth}Expect: 100-continue\r\n` +
        `Content-Length: ${length}\r\n\r\n`);
      const t = setInterval(() => s.write(' '), 20000);
      s.on('close', () => clearInterval(t));
    });
    s.on('data', (d) => {
      got += d;
      if (!told && got.startsWith('HTTP/1.1 100 Continue\r\n\r\n')) {
        told = true;
        resolve('held');
      }
    });
    s.on('error', () => {});
    s.on('close', () => {
      --crowdOpen;
      const status = got.replace('HTTP/1.1 100 Continue\r\n\r\n', '').slice(9, 12) || 'closed';
      crowdAnswers[status] = (crowdAnswers[status] ?? 0) + 1;
      resolve(status);
    });
    sockets.push(s);
  });
}

// 82 of 800 KiB, then 8 KiB ones until one is refused: the budget is full.
const started = Date.now();
let held = 0;
for (let i = 0; i < crowdSize; ++i) if ((await hold(declared)) === 'held') ++held;
let fillers = 0;
while (fillers < 1000 && (await hold(8 * 1024)) === 'held') ++fillers;
console.log(`crowd: ${held} of ${crowdSize} hold 800 KiB, then ${fillers} hold 8 KiB ` +
  `(${Date.now() - started} ms)`);

const call = JSON.stringify({ tool: 'get_entity', args: { slug_or_id: 'service:caddy' } });
const body = call + ' '.repeat(64 * 1024 - call.length);
const request = `POST /query HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${token}\r\nConnection: close\r\n` +
  `Content-Length: ${body.length}\r\n\r\n${body}`;
const victim = {};
let first503 = null;

function ask() {
  return new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1', localAddress: victimAddr });
    let got = '';
    s.on('connect', () => s.end(request));
    s.on('data', (d) => { got += d; });
    s.on('error', () => {});
    s.on('close', () => resolve(got.slice(9, 12) || 'closed'));
  });
}

while (Date.now() - started < seconds * 1000) {
  const status = await ask();
  victim[status] = (victim[status] ?? 0) + 1;
  if (status === '503' && first503 === null) first503 = Date.now() - started;
  await new Promise((r) => setTimeout(r, 250));
}
console.log(`crowd on ${crowdPath}${crowdAuth ? ' with the token' : ''}: ` +
  `${crowdOpen} still open, answered ${JSON.stringify(crowdAnswers)}`);
console.log(`caller from ${victimAddr} for ${Date.now() - started} ms: ${JSON.stringify(victim)}, first 503 at ` +
  `${first503 === null ? 'never' : first503 + ' ms'}`);
for (const s of sockets) s.destroy();
