// The soak's load and its checks: a warm-up, a baseline sample of the
// gateway's memory and descriptors, SECONDS of mixed load from concurrent
// workers (every answer checked byte for byte against what its own request
// should produce), an idle pause, a final sample, then the report. Exits 1
// when any check fails.
//
// Usage: node load.mjs --gateway URL --mcp URL --stats URL --pid PID
//                      --log FILE --csv FILE [--seconds N] [--workers N]

import { appendFileSync, readdirSync, readFileSync, readlinkSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { parseArgs } from 'node:util';

const { values: opt } = parseArgs({
  options: {
    gateway: { type: 'string' },
    mcp: { type: 'string' },
    stats: { type: 'string' },
    pid: { type: 'string' },
    log: { type: 'string' },
    csv: { type: 'string' },
    slug: { type: 'string', default: 'agent:soak' },
    seconds: { type: 'string', default: '600' },
    workers: { type: 'string', default: '64' },
    warmup: { type: 'string', default: '200' },
  },
});
for (const name of ['gateway', 'mcp', 'stats', 'pid', 'log', 'csv']) {
  if (!opt[name]) {
    console.error(`load.mjs: --${name} is required`);
    process.exit(2);
  }
}
const SECONDS = Number(opt.seconds);
const WORKERS = Number(opt.workers);
const gateway = new URL(opt.gateway);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- what each kind of request sends and must get back ----

const ENTITIES = [
  ['authentik', 'service:authentik'],
  ['caddy', 'service:caddy'],
  ['vaultwarden', 'service:vaultwarden'],
  ['gitea', 'service:gitea'],
  ['immich', 'service:immich'],
  ['hl-node-01', 'host:hl-node-01'],
  ['hl-nas-01', 'host:hl-nas-01'],
];
const ALNUM = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';
const pick = (list) => list[Math.floor(Math.random() * list.length)];
const randomText = (max) =>
  Array.from({ length: 1 + Math.floor(Math.random() * max) }, () => pick(ALNUM)).join('');

function success(result) {
  return `{"agent_slug":${JSON.stringify(opt.slug)},"elapsed_ms":0,"mcp_url":${JSON.stringify(opt.mcp)},"result":${JSON.stringify(result)}}\n`;
}
function failure(text) {
  return `{"agent_slug":${JSON.stringify(opt.slug)},"elapsed_ms":0,"error":${JSON.stringify(text)}}\n`;
}

let sequence = 0;
// Each kind: weight, whether it reaches the MCP server, and a maker giving
// the request and the exact answer body it must get.
const KINDS = {
  healthz: { weight: 10, mcp: false, make: () => ({ method: 'GET', path: '/healthz', want: 'ok' }) },
  tool: {
    weight: 35,
    mcp: true,
    make: (worker) => {
      // Sorted members, as the gateway writes them back.
      const args = { n: ++sequence, s: randomText(40), w: worker };
      return { body: { tool: 't', args }, want: success({ arguments: args, name: 't' }) };
    },
  },
  toolFailure: {
    weight: 8,
    mcp: true,
    make: (worker) => {
      const args = { n: ++sequence, w: worker };
      const error = { code: -32000, message: `tool failed: ${JSON.stringify(args)}` };
      return { body: { tool: 'fail', args }, want: failure(`rpc error: ${JSON.stringify(error)}`) };
    },
  },
  dependsOn: {
    weight: 10,
    mcp: true,
    make: () => {
      const [name, id] = pick(ENTITIES);
      return {
        body: { query: `what does ${name} depend on?` },
        want: success({ arguments: { entity_id: id }, name: 'get_blast_radius' }),
      };
    },
  },
  unhealthy: {
    weight: 10,
    mcp: true,
    make: () => ({
      body: { query: 'is anything unhealthy?' },
      want: success({ arguments: {}, name: 'get_health_summary' }),
    }),
  },
  help: {
    weight: 5,
    mcp: true,
    make: () => ({ body: { query: 'help' }, want: success({ tools: [{ inputSchema: { type: 'object' }, name: 'echo' }] }) }),
  },
  restart: {
    weight: 10,
    mcp: true,
    make: () => {
      const [name, id] = pick(ENTITIES);
      return {
        body: { query: `please restart ${name}` },
        want: success({ arguments: { action: 'restart', target: id }, name: 'request_execution' }),
      };
    },
  },
  restartEverything: {
    weight: 7,
    mcp: false,
    make: () => ({
      body: { query: 'restart everything' },
      want: failure('no entity found in query: restart everything'),
    }),
  },
};
const KIND_NAMES = Object.keys(KINDS);
const TOTAL_WEIGHT = KIND_NAMES.reduce((s, k) => s + KINDS[k].weight, 0);
function pickKind() {
  let r = Math.random() * TOTAL_WEIGHT;
  for (const k of KIND_NAMES) {
    r -= KINDS[k].weight;
    if (r < 0) return k;
  }
  return KIND_NAMES[0];
}

// ---- tallies ----

const tally = Object.fromEntries(
  KIND_NAMES.map((k) => [k, { sent: 0, answered: 0, mismatched: 0, errors: 0 }]),
);
const mismatchExamples = [];
const errorExamples = [];
let freshConnections = 0;

function exchange(agent, kind, worker) {
  const planned = KINDS[kind].make(worker);
  const payload = planned.body === undefined ? undefined : JSON.stringify(planned.body);
  // One request in eight opens a fresh connection and closes it after.
  const fresh = Math.random() < 0.125;
  if (fresh) freshConnections++;
  const headers = {};
  if (payload !== undefined) {
    headers['Content-Type'] = 'application/json';
    headers['Content-Length'] = Buffer.byteLength(payload);
  }
  if (fresh) headers.Connection = 'close';
  tally[kind].sent++;
  return new Promise((resolve) => {
    const req = http.request(
      {
        host: gateway.hostname,
        port: gateway.port,
        method: planned.method ?? 'POST',
        path: planned.path ?? '/query',
        agent: fresh ? false : agent,
        headers,
      },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const body = Buffer.concat(chunks).toString('utf8');
          const got = body.replace(/^(\{"agent_slug":"[^"]*","elapsed_ms":)[0-9]+,/, '$10,');
          tally[kind].answered++;
          if (res.statusCode !== 200 || got !== planned.want) {
            tally[kind].mismatched++;
            if (mismatchExamples.length < 5) {
              mismatchExamples.push({ kind, sent: payload, status: res.statusCode, got: body, want: planned.want });
            }
          }
          resolve();
        });
        res.on('error', (e) => fail(e));
      },
    );
    let failed = false;
    function fail(e) {
      if (failed) return;
      failed = true;
      tally[kind].errors++;
      if (errorExamples.length < 5) errorExamples.push(`${kind}: ${e.message}`);
      resolve();
    }
    req.on('error', fail);
    req.end(payload);
  });
}

async function worker(id, until, agent) {
  while (until()) {
    await exchange(agent, pickKind(), id);
  }
}

async function drive(until) {
  const agents = Array.from({ length: WORKERS }, () => new http.Agent({ keepAlive: true, maxSockets: 1 }));
  await Promise.all(agents.map((agent, i) => worker(i, until, agent)));
  // Close the client side so idle samples count only the gateway's own.
  for (const a of agents) a.destroy();
}

// ---- samples of the gateway process ----

const gatewayPort = Number(gateway.port);
const mcpPort = Number(new URL(opt.mcp).port);

// The inodes of the process's sockets, classified through /proc/PID/net/tcp:
// accepted client connections, connections to the MCP server (idle ones are
// curl's connection cache, which grows and shrinks with the load), and the
// rest (listeners, wake-up sockets).
function socketKinds(pid, fdLinks) {
  const inodes = new Set();
  for (const link of fdLinks) {
    const m = /^socket:\[(\d+)\]$/.exec(link);
    if (m) inodes.add(m[1]);
  }
  const kinds = { clients: 0, mcp: 0, mcpClosing: 0 };
  for (const table of ['tcp', 'tcp6']) {
    let text = '';
    try {
      text = readFileSync(`/proc/${pid}/net/${table}`, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10 || !inodes.has(f[9])) continue;
      const local = parseInt(f[1].split(':')[1], 16);
      const remote = parseInt(f[2].split(':')[1], 16);
      if (f[3] === '0A') continue; // listening
      if (local === gatewayPort) kinds.clients++;
      else if (remote === mcpPort) {
        kinds.mcp++;
        if (f[3] !== '01') kinds.mcpClosing++;
      }
    }
  }
  return kinds;
}

const samples = [];
const started = Date.now();
// Set when the gateway process is gone: the load stops and the run fails.
let gatewayGone = false;

function sample(phase) {
  let status;
  try {
    status = readFileSync(`/proc/${opt.pid}/status`, 'utf8');
  } catch {
    gatewayGone = true;
    return samples.at(-1);
  }
  const kb = (field) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(status)?.[1] ?? NaN);
  const dir = `/proc/${opt.pid}/fd`;
  const links = [];
  let fds = [];
  try {
    fds = readdirSync(dir);
  } catch {
    gatewayGone = true;
    return samples.at(-1);
  }
  for (const fd of fds) {
    try {
      links.push(readlinkSync(`${dir}/${fd}`));
    } catch {
      // closed while listing
    }
  }
  const s = {
    t: ((Date.now() - started) / 1000).toFixed(1),
    phase,
    rssKB: kb('VmRSS'),
    hwmKB: kb('VmHWM'),
    fds: links.length,
    ...socketKinds(opt.pid, links),
    threads: Number(/^Threads:\s+(\d+)/m.exec(status)?.[1] ?? NaN),
    answered: KIND_NAMES.reduce((n, k) => n + tally[k].answered, 0),
  };
  s.ownFDs = s.fds - s.mcp;
  samples.push(s);
  appendFileSync(
    opt.csv,
    `${s.t},${s.phase},${s.rssKB},${s.hwmKB},${s.fds},${s.clients},${s.mcp},${s.mcpClosing},${s.threads},${s.answered}\n`,
  );
  return s;
}

// A GET on a connection of its own, so no client pool holds it open after.
function getText(url) {
  return new Promise((resolve, reject) => {
    http
      .get(url, { agent: false }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
        res.on('error', reject);
      })
      .on('error', reject);
  });
}

async function waitForHealth() {
  for (let i = 0; i < 100; i++) {
    try {
      if ((await getText(new URL('/healthz', gateway))) === 'ok') return;
    } catch {
      // not accepting yet
    }
    await sleep(100);
  }
  throw new Error('the gateway never answered /healthz');
}

// ---- the run ----

writeFileSync(opt.csv, 't_s,phase,rss_kb,hwm_kb,fds,client_sockets,mcp_sockets,mcp_sockets_closing,threads,answered\n');
await waitForHealth();

let warmupLeft = Number(opt.warmup);
await drive(() => !gatewayGone && warmupLeft-- > 0);
await sleep(1000);
const baseline = sample('baseline');
if (baseline === undefined) {
  console.log('FAIL the gateway ended before the baseline sample');
  process.exit(1);
}
const warmupAnswered = baseline.answered;

const loadStart = Date.now();
const loadEnd = loadStart + SECONDS * 1000;
const ticker = setInterval(() => sample('load'), 5000);
await drive(() => !gatewayGone && Date.now() < loadEnd);
clearInterval(ticker);
const loadSeconds = (Date.now() - loadStart) / 1000;
sample('load');
if (gatewayGone) console.log(`the gateway process ended ${((Date.now() - loadStart) / 1000).toFixed(0)} s into the load`);
else await sleep(5000);
const final = sample('final');

const fake = JSON.parse(await getText(opt.stats));
const reachedMCP = KIND_NAMES.filter((k) => KINDS[k].mcp).reduce((n, k) => n + tally[k].answered, 0);
const failedQueries = tally.toolFailure.answered + tally.restartEverything.answered;

// The gateway logs each failed query once, and nothing else went wrong.
let failureLines = 0;
const otherLines = [];
for (const line of readFileSync(opt.log, 'utf8').split('\n')) {
  if (line === '') continue;
  if (line.includes(' ERROR tavrin: query failed ')) failureLines++;
  else if (!/ INFO tavrin: (mcp connected|gateway listening) /.test(line)) otherLines.push(line);
}

const peak = samples.reduce((p, s) => (s.rssKB > p.rssKB ? s : p), samples[0]);
const peakFDs = Math.max(...samples.map((s) => s.fds));
const rssLimitKB = Math.round(baseline.rssKB * 1.2 + 5 * 1024);
const mb = (kb) => (kb / 1024).toFixed(1);

console.log(`duration: ${loadSeconds.toFixed(1)} s of load, ${WORKERS} workers (after a warm-up of ${warmupAnswered} queries)`);
console.log('kind               sent     answered  mismatched  errors');
for (const k of KIND_NAMES) {
  const t = tally[k];
  console.log(
    `${k.padEnd(18)} ${String(t.sent).padStart(9)} ${String(t.answered).padStart(9)} ${String(t.mismatched).padStart(9)} ${String(t.errors).padStart(9)}`,
  );
}
const sum = (f) => KIND_NAMES.reduce((n, k) => n + tally[k][f], 0);
console.log(`${'total'.padEnd(18)} ${String(sum('sent')).padStart(9)} ${String(sum('answered')).padStart(9)} ${String(sum('mismatched')).padStart(9)} ${String(sum('errors')).padStart(9)}`);
console.log(`rate: ${((sum('answered') - warmupAnswered) / loadSeconds).toFixed(0)} answered queries/s; fresh connections: ${freshConnections}`);
console.log(`mcp: fake counted ${fake.toolsCall} tools/call and ${fake.toolsList} tools/list; answered queries that reach it: ${reachedMCP}; duplicate ids: ${fake.duplicateIDs}; wrong session: ${fake.wrongSession}; bad requests: ${fake.badRequests}; handshakes: ${fake.initialize}; peak in flight at the fake: ${fake.peakInFlight}`);
console.log(`log: ${failureLines} "query failed" lines for ${failedQueries} failed queries; ${otherLines.length} other lines`);
console.log(`rss: baseline ${mb(baseline.rssKB)} MB, peak ${mb(peak.rssKB)} MB (at ${peak.t} s; high-water ${mb(final.hwmKB)} MB), final ${mb(final.rssKB)} MB (limit ${mb(rssLimitKB)} MB)`);
const fdLine = (s) => `${s.fds} (${s.clients} client, ${s.mcp} MCP of which ${s.mcpClosing} closing, ${s.ownFDs} not MCP)`;
console.log(`fds: baseline ${fdLine(baseline)}, peak ${peakFDs}, final ${fdLine(final)}; threads: ${final.threads}`);
console.log(`mcp connections: the fake holds ${fake.openConnections - 1} open besides this query's (peak ${fake.peakConnections}, ${fake.connections} opened in all)`);
console.log(`samples: ${samples.length} in ${opt.csv}`);

const checks = [
  ['the gateway stayed up throughout', !gatewayGone],
  ['every request answered (no transport errors)', sum('errors') === 0],
  ['every answer is the one its request asked for', sum('mismatched') === 0],
  ['every request sent was answered', sum('answered') === sum('sent')],
  ['the fake saw each MCP-bound query exactly once', fake.toolsCall + fake.toolsList === reachedMCP && fake.duplicateIDs === 0],
  ['one session, opened once', fake.initialize === 1 && fake.initialized === 1 && fake.wrongSession === 0],
  ['one log line per failed query and no other', failureLines === failedQueries && otherLines.length === 0],
  ['final RSS within baseline + 20% + 5 MB', final.rssKB <= rssLimitKB],
  ['no client connection left open', final.clients === 0],
  ['final descriptors besides the MCP connection cache within baseline ± 2', Math.abs(final.ownFDs - baseline.ownFDs) <= 2],
  ['MCP connection cache no larger than the load needed', final.mcp <= fake.peakConnections],
];
let ok = true;
for (const [name, passed] of checks) {
  console.log(`${passed ? 'PASS' : 'FAIL'} ${name}`);
  ok &&= passed;
}
for (const m of mismatchExamples) console.log('mismatch:', JSON.stringify(m));
for (const e of errorExamples) console.log('error:', e);
for (const l of otherLines.slice(0, 5)) console.log('log:', l);
process.exit(ok ? 0 : 1);
