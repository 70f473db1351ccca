// The real tavrin binary against the homelab-mcp demo server (built on the
// official MCP SDK): both run as processes on loopback, and every answer is
// checked through the gateway's HTTP API against the demo's model.
//
// TAVRIN_BINARY names the gateway binary, HOMELAB_MCP_DIR the demo server's
// directory (with its node_modules installed), STDIO_SERVERS_DIR tests/stdio
// (whose node_modules hold the published reference servers).

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { accessSync, constants, existsSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { waitUntil } from '../support/child_wait.mjs';
import { listeningPorts } from '../support/listening_ports.mjs';

const BINARY = process.env.TAVRIN_BINARY ?? '';
const DEMO_DIR = process.env.HOMELAB_MCP_DIR ?? '';
const STDIO_DIR = process.env.STDIO_SERVERS_DIR ?? '';
const AGENT = 'agent:interop';
const WAIT_MS = 15000;
const STEP = { timeout: 30000 };

const STAMP = String.raw`\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}`;
const DEMO_LISTENING = /^homelab-mcp listening on (http:\/\/127\.0\.0\.1:(\d+)\/mcp)$/m;
// The SDK's session ids are random (version 4) UUIDs; the gateway logs their first 16 characters.
const SESSION_LINE = new RegExp(
  String.raw`^${STAMP} INFO tavrin: mcp connected session=([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f])\.\.\.$`,
  'm',
);
const SHUTDOWN_LINE = new RegExp(String.raw`^${STAMP} INFO tavrin: shutting down$`, 'm');
const ISO_TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/;
const SESSION_NOT_FOUND = 'rpc error: {"code":-32001,"message":"Session not found"}';

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// Everything the suite needs, checked once: a missing piece fails every
// test with this text instead of skipping anything.
function setupProblem() {
  const [major] = process.versions.node.split('.').map(Number);
  if (major < 20) return `node ${process.versions.node} is too old: the demo server needs node 20 or later`;
  if (BINARY === '') return 'TAVRIN_BINARY is not set: it must name the tavrin binary';
  try {
    accessSync(BINARY, constants.X_OK);
  } catch {
    return `TAVRIN_BINARY=${BINARY} is not an executable file: build the tavrin target first`;
  }
  if (DEMO_DIR === '') return 'HOMELAB_MCP_DIR is not set: it must name examples/homelab-mcp';
  if (STDIO_DIR === '') return 'STDIO_SERVERS_DIR is not set: it must name tests/stdio';
  if (!existsSync(path.join(DEMO_DIR, 'server.js'))) return `no server.js in HOMELAB_MCP_DIR=${DEMO_DIR}`;
  for (const pkg of ['@modelcontextprotocol/sdk', 'zod']) {
    if (!existsSync(path.join(DEMO_DIR, 'node_modules', pkg, 'package.json'))) {
      return (
        `the demo server's npm package ${pkg} is missing from ${DEMO_DIR}/node_modules: ` +
        'run scripts/install-deps.sh test (or npm ci in examples/homelab-mcp)'
      );
    }
  }
  return undefined;
}

const problem = setupProblem();

function requireSetup() {
  if (problem !== undefined) throw new Error(problem);
}

// Child processes that have not been reaped yet.
const running = new Set();

process.on('exit', () => {
  for (const child of running) child.proc.kill('SIGKILL');
});

function launch(name, command, args, env) {
  const proc = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const child = { name, proc, stdout: '', stderr: '', exit: undefined, listeners: new Set() };
  const notify = () => {
    for (const listener of [...child.listeners]) listener();
  };
  proc.stdout.setEncoding('utf8');
  proc.stderr.setEncoding('utf8');
  proc.stdout.on('data', (chunk) => {
    child.stdout += chunk;
    notify();
  });
  proc.stderr.on('data', (chunk) => {
    child.stderr += chunk;
    notify();
  });
  const ended = (exit) => {
    if (child.exit !== undefined) return;
    child.exit = exit;
    running.delete(child);
    notify();
  };
  // 'close' comes after the output has been read to its end.
  proc.on('close', (code, signal) => ended({ code, signal }));
  proc.on('error', (error) => ended({ code: null, signal: null, error: error.message }));
  running.add(child);
  return child;
}

function transcript(child) {
  return `--- ${child.name} stdout:\n${child.stdout}--- ${child.name} stderr:\n${child.stderr}---`;
}

const waitFor = (child, pick, what, ms = WAIT_MS) => waitUntil(child, pick, what, ms, { transcript });

async function stop(child) {
  if (child.exit === undefined) child.proc.kill('SIGTERM');
  const exit = await waitFor(child, (c) => c.exit, `${child.name} to exit after SIGTERM`);
  return { code: exit.code, signal: exit.signal };
}

function killAll() {
  for (const child of running) child.proc.kill('SIGKILL');
}

// The port the process pid listens on at the IPv4 address, or 0 while it
// listens on none.
function listeningPort(pid, address) {
  return listeningPorts(pid, address)[0] ?? 0;
}

async function startDemo({ json, port = 0 }) {
  const args = [path.join(DEMO_DIR, 'server.js'), '--host', '127.0.0.1', '--port', String(port), '--path', '/mcp'];
  if (json) args.push('--json');
  const demo = launch(json ? 'homelab-mcp --json' : 'homelab-mcp', process.execPath, args, { HOMELAB_MCP_JSON: '0' });
  const [, url, boundPort] = await waitFor(demo, (c) => DEMO_LISTENING.exec(c.stdout), 'the demo server to listen');
  demo.url = url;
  demo.port = Number(boundPort);
  return demo;
}

// The gateway binds a port the kernel chooses, learnt from the process.
async function startGateway(mcpURL, env = {}) {
  const gateway = launch('tavrin', BINARY, ['serve'], {
    TAVRIN_MCP_URL: mcpURL,
    TAVRIN_AGENT_SLUG: AGENT,
    TAVRIN_LISTEN: '127.0.0.1:0',
    ...env,
  });
  const listening = new RegExp(
    String.raw`^${STAMP} INFO tavrin: gateway listening addr=127\.0\.0\.1:0 mcp=${escapeRegExp(mcpURL)} loops=[1-9][0-9]* from=(affinity|cgroup|TAVRIN_LOOPS)$`,
    'm',
  );
  await waitFor(gateway, (c) => listening.test(c.stderr), 'the "gateway listening" line');
  let port = 0;
  await until(() => (port = listeningPort(gateway.proc.pid, '127.0.0.1')) !== 0 || gateway.exit !== undefined, 'the gateway to listen');
  if (port === 0) throw new Error(`tavrin ended before listening\n${transcript(gateway)}`);
  gateway.port = port;
  gateway.mcpURL = mcpURL;
  return gateway;
}

// Posts a query and checks the envelope's framing: status 200, JSON, one
// line feed at the end and nowhere else.
async function ask(gateway, body) {
  const res = await fetch(`http://127.0.0.1:${gateway.port}/query`, { method: 'POST', body: JSON.stringify(body) });
  const text = await res.text();
  assert.equal(res.status, 200, text);
  assert.equal(res.headers.get('content-type'), 'application/json');
  assert.equal(text.indexOf('\n'), text.length - 1, `one line feed, at the end: ${JSON.stringify(text)}`);
  return JSON.parse(text);
}

// A result the tool flagged as its own failure carries "is_error":true.
function succeeded(gateway, envelope, { isError = false } = {}) {
  const keys = isError
    ? ['agent_slug', 'elapsed_ms', 'is_error', 'mcp_url', 'result']
    : ['agent_slug', 'elapsed_ms', 'mcp_url', 'result'];
  assert.deepEqual(Object.keys(envelope), keys, JSON.stringify(envelope));
  if (isError) assert.equal(envelope.is_error, true);
  assert.equal(envelope.agent_slug, AGENT);
  assert.equal(envelope.mcp_url, gateway.mcpURL);
  assert.ok(Number.isInteger(envelope.elapsed_ms) && envelope.elapsed_ms >= 0, String(envelope.elapsed_ms));
  return envelope.result;
}

function failed(envelope) {
  assert.deepEqual(Object.keys(envelope), ['agent_slug', 'elapsed_ms', 'error'], JSON.stringify(envelope));
  assert.equal(envelope.agent_slug, AGENT);
  assert.ok(Number.isInteger(envelope.elapsed_ms) && envelope.elapsed_ms >= 0, String(envelope.elapsed_ms));
  assert.equal(typeof envelope.error, 'string');
  return envelope.error;
}

async function healthz(gateway) {
  const res = await fetch(`http://127.0.0.1:${gateway.port}/healthz`);
  assert.equal(res.status, 200);
  assert.equal(await res.text(), 'ok');
}

// The result with its time stamps (checked to be ISO times) replaced, so
// that answers of two servers can be compared.
function timeless(result) {
  return JSON.parse(
    JSON.stringify(result, (key, value) => {
      if (key !== 'checked_at' && key !== 'requested_at' && key !== 'updated_at') return value;
      assert.match(value, ISO_TIME, key);
      return '<time>';
    }),
  );
}

const ids = (list) => list.map((e) => e.id);
const WEB_SERVICES = ['service:authentik', 'service:vaultwarden', 'service:gitea', 'service:immich'];

function isHealthSummary(result) {
  assert.deepEqual(timeless(result), {
    status: 'degraded',
    total: 7,
    counts: { healthy: 6, degraded: 1, down: 0 },
    unhealthy: [
      {
        id: 'service:immich',
        name: 'immich',
        kind: 'photo library',
        health: 'degraded',
        reason: 'machine-learning worker keeps restarting (out of memory); thumbnail queue backlog of 1284 jobs',
      },
    ],
    checked_at: '<time>',
  });
}

function isExecutionRequest(result, id, target) {
  assert.deepEqual(timeless(result), {
    action: 'restart',
    id,
    note: 'recorded only: nothing runs until an operator approves the request',
    requested_at: '<time>',
    status: 'pending_approval',
    target: `service:${target}`,
    target_name: target,
    updated_at: '<time>',
  });
  assert.equal(result.requested_at, result.updated_at);
}

// Successful answers, one per question kind of the router plus direct tool
// calls. Each check asserts the facts of the demo's model.
const ANSWERS = [
  {
    name: 'a dependency question gives what caddy depends on and its blast radius',
    body: { query: 'What does Caddy depend on?' },
    check(r) {
      assert.deepEqual(r.entity, {
        health: 'healthy',
        id: 'service:caddy',
        kind: 'reverse proxy',
        name: 'caddy',
        type: 'service',
      });
      // The question's own answer: caddy runs on hl-node-01.
      assert.deepEqual(r.depends_on, [
        { id: 'host:hl-node-01', kind: 'compute node', name: 'hl-node-01', relations: ['runs_on'] },
      ]);
      assert.deepEqual(ids(r.affected), WEB_SERVICES);
      for (const a of r.affected) {
        assert.equal(a.depth, 1);
        assert.equal(a.via, 'service:caddy');
        assert.deepEqual(a.relations, ['ingress']);
      }
      assert.equal(r.affected[3].health, 'degraded');
      assert.deepEqual(r.counts, { by_depth: { 1: 4 }, hosts: 0, services: 4, total: 4 });
    },
  },
  {
    name: 'a dependency question on a host reaches immich at depth 2',
    body: { query: 'what depends on hl-node-01?' },
    check(r) {
      assert.equal(r.entity.id, 'host:hl-node-01');
      assert.deepEqual(
        r.affected.map((a) => [a.id, a.depth, a.via]),
        [
          ['service:authentik', 1, 'host:hl-node-01'],
          ['service:caddy', 1, 'host:hl-node-01'],
          ['service:vaultwarden', 1, 'host:hl-node-01'],
          ['service:gitea', 1, 'host:hl-node-01'],
          ['service:immich', 2, 'service:authentik'],
        ],
      );
      assert.deepEqual(r.counts, { by_depth: { 1: 4, 2: 1 }, hosts: 0, services: 5, total: 5 });
    },
  },
  {
    name: '"what is" before "status": the entity gitea',
    body: { query: 'what is the status of gitea' },
    check(r) {
      assert.equal(r.id, 'service:gitea');
      assert.equal(r.name, 'gitea');
      assert.equal(r.kind, 'git forge');
      assert.equal(r.version, '1.22.2');
      assert.equal(r.host, 'host:hl-node-01');
      assert.equal(r.health, 'healthy');
      assert.deepEqual(
        r.depends_on.map((d) => [d.id, d.relations]),
        [
          ['service:authentik', ['sso']],
          ['service:caddy', ['ingress']],
          ['host:hl-node-01', ['runs_on']],
        ],
      );
      assert.deepEqual(r.dependents, []);
    },
  },
  {
    name: 'describe names the host hl-nas-01',
    body: { query: 'describe hl-nas-01' },
    check(r) {
      assert.equal(r.id, 'host:hl-nas-01');
      assert.equal(r.type, 'host');
      assert.equal(r.kind, 'nas');
      assert.equal(r.health, 'healthy');
      assert.equal(r.facts.os, 'TrueNAS SCALE 24.04');
      assert.equal(r.facts.memory_gb, 32);
      assert.deepEqual(r.runs, ['service:immich']);
      assert.deepEqual(r.depends_on, []);
      assert.deepEqual(
        r.dependents.map((d) => [d.id, d.relations]),
        [['service:immich', ['runs_on', 'storage']]],
      );
    },
  },
  {
    name: 'a health question gives the health summary',
    body: { query: 'is anything unhealthy?' },
    check: isHealthSummary,
  },
  {
    name: 'anything else falls through to the health summary',
    body: { query: 'good morning' },
    check: isHealthSummary,
  },
  { name: 'an empty request routes the empty question', body: {}, check: isHealthSummary },
  { name: 'a direct call without args', body: { tool: 'get_health_summary' }, check: isHealthSummary },
  { name: 'a direct call with null args', body: { tool: 'get_health_summary', args: null }, check: isHealthSummary },
  {
    name: 'help lists the tools',
    body: { query: 'help' },
    check(r) {
      assert.deepEqual(Object.keys(r), ['tools']);
      assert.deepEqual(
        r.tools.map((t) => t.name),
        ['get_entity', 'get_blast_radius', 'get_health_summary', 'request_execution'],
      );
      assert.deepEqual(r.tools[0].inputSchema.properties, {
        slug_or_id: { description: 'an entity id, a service or host name, or a question naming one', type: 'string' },
      });
      assert.deepEqual(Object.keys(r.tools[3].inputSchema.properties), ['action', 'target']);
    },
  },
  {
    name: 'a direct get_entity call for caddy',
    body: { tool: 'get_entity', args: { slug_or_id: 'service:caddy' } },
    check(r) {
      assert.equal(r.id, 'service:caddy');
      assert.equal(r.kind, 'reverse proxy');
      assert.equal(r.version, '2.8.4');
      assert.equal(r.url, 'https://home.arpa');
      assert.deepEqual(
        r.depends_on.map((d) => [d.id, d.relations]),
        [['host:hl-node-01', ['runs_on']]],
      );
      assert.deepEqual(ids(r.dependents), WEB_SERVICES);
    },
  },
  {
    name: 'an unknown entity in a question: the tool error object as the result',
    isError: true,
    body: { query: 'describe the backup job' },
    check(r) {
      assert.deepEqual(r, { error: 'entity not found', query: 'describe the backup job' });
    },
  },
  {
    name: 'an unknown entity in a direct call: the tool error object as the result',
    isError: true,
    body: { tool: 'get_entity', args: { slug_or_id: 'service:nope' } },
    check(r) {
      assert.deepEqual(r, { error: 'entity not found', query: 'service:nope' });
    },
  },
  {
    name: "an unknown tool: the SDK's error text as a string result",
    isError: true,
    body: { tool: 'no_such_tool' },
    check(r) {
      assert.equal(r, 'MCP error -32602: Tool no_such_tool not found');
    },
  },
];

// Questions that fail in the router: nothing is sent to the server.
const ROUTING_FAILURES = ['restart everything', 'what depends on the database?'];

test('the gateway binary and the demo server with its packages are present', () => {
  assert.equal(problem, undefined);
});

function startPair(json) {
  return startDemo({ json }).then(async (demo) => ({ demo, gateway: await startGateway(demo.url) }));
}

describe('tavrin and homelab-mcp, event-stream and JSON answers', () => {
  let stream;
  let plain;

  before(async () => {
    requireSetup();
    [stream, plain] = await Promise.all([startPair(false), startPair(true)]);
  });
  after(killAll);

  test('the gateway logs the SDK session id cut to 16 characters, then listens', STEP, () => {
    const sessions = [stream, plain].map(({ gateway }) => {
      const m = SESSION_LINE.exec(gateway.stderr);
      assert.ok(m, gateway.stderr);
      assert.ok(m.index < gateway.stderr.indexOf('INFO tavrin: gateway listening'), gateway.stderr);
      return m[1];
    });
    assert.notEqual(sessions[0], sessions[1]);
  });

  // Guards the comparison below: the two servers really answer in the two forms.
  test('the servers answer initialize as an event stream and as plain JSON', STEP, async () => {
    const initialize = {
      id: 1,
      jsonrpc: '2.0',
      method: 'initialize',
      params: { capabilities: {}, clientInfo: { name: 'interop', version: '1' }, protocolVersion: '2024-11-05' },
    };
    for (const [{ demo }, type] of [
      [stream, 'text/event-stream'],
      [plain, 'application/json'],
    ]) {
      const res = await fetch(demo.url, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' },
        body: JSON.stringify(initialize),
      });
      await res.arrayBuffer();
      assert.equal(res.status, 200);
      assert.equal(res.headers.get('content-type'), type);
    }
  });

  for (const { name, body, check, isError } of ANSWERS) {
    test(name, STEP, async () => {
      const [a, b] = await Promise.all([ask(stream.gateway, body), ask(plain.gateway, body)]);
      const fromStream = succeeded(stream.gateway, a, { isError });
      check(fromStream);
      assert.deepEqual(timeless(succeeded(plain.gateway, b, { isError })), timeless(fromStream));
    });
  }

  test('restart and reload file consecutive execution requests', STEP, async () => {
    for (const { gateway } of [stream, plain]) {
      const restart = await ask(gateway, { query: 'please restart immich' });
      isExecutionRequest(succeeded(gateway, restart), 'req-0001', 'immich');
      const reload = await ask(gateway, { query: 'please reload vaultwarden' });
      isExecutionRequest(succeeded(gateway, reload), 'req-0002', 'vaultwarden');
    }
  });

  test('a question without an entity fails in the router with elapsed_ms 0 and is logged', STEP, async () => {
    for (const { gateway } of [stream, plain]) {
      for (const question of ROUTING_FAILURES) {
        const envelope = await ask(gateway, { query: question });
        assert.equal(failed(envelope), `no entity found in query: ${question}`);
        assert.equal(envelope.elapsed_ms, 0);
        const logged = `ERROR tavrin: query failed query="${question}" error="no entity found in query: ${question}"`;
        await waitFor(gateway, (c) => c.stderr.includes(logged), `the log line ${logged}`);
      }
    }
  });

  test('concurrent questions get the same answers as sequential ones', STEP, async () => {
    const bodies = ANSWERS.map((a) => a.body);
    const flagged = ANSWERS.map((a) => ({ isError: a.isError }));
    for (const { gateway } of [stream, plain]) {
      const expected = [];
      for (const [k, body] of bodies.entries()) {
        expected.push(timeless(succeeded(gateway, await ask(gateway, body), flagged[k])));
      }
      const rounds = 4;
      const answers = await Promise.all(
        Array.from({ length: rounds * bodies.length }, (_, i) => ask(gateway, bodies[i % bodies.length])),
      );
      answers.forEach((envelope, i) => {
        const k = i % bodies.length;
        assert.deepEqual(timeless(succeeded(gateway, envelope, flagged[k])), expected[k], JSON.stringify(bodies[k]));
      });
    }
  });

  test('SIGTERM stops the gateways with status 0, then the demo servers', STEP, async () => {
    for (const { gateway, demo } of [stream, plain]) {
      assert.deepEqual(await stop(gateway), { code: 0, signal: null }, transcript(gateway));
      assert.match(gateway.stderr, SHUTDOWN_LINE);
      assert.deepEqual(await stop(demo), { code: 0, signal: null }, transcript(demo));
    }
  });
});

for (const json of [false, true]) {
  describe(`homelab-mcp${json ? ' --json' : ''} restarted under a running gateway`, () => {
    let demo;
    let gateway;
    let url;
    let port;

    before(async () => {
      requireSetup();
      ({ demo, gateway } = await startPair(json));
      ({ url, port } = demo);
    });
    after(killAll);

    test('answers while the first server runs', STEP, async () => {
      isHealthSummary(succeeded(gateway, await ask(gateway, { query: 'is anything unhealthy?' })));
    });

    test('with the server down: the HTTP client error, and /healthz still ok', STEP, async () => {
      assert.deepEqual(await stop(demo), { code: 0, signal: null }, transcript(demo));
      for (const body of [{ query: 'help' }, { tool: 'get_entity', args: { slug_or_id: 'service:caddy' } }]) {
        const error = failed(await ask(gateway, body));
        assert.equal(error, `Post "${url}": dial tcp 127.0.0.1:${port}: connect: connection refused`);
      }
      await healthz(gateway);
    });

    test("a new server on the same port does not know the session: its error passes through", STEP, async () => {
      demo = await startDemo({ json, port });
      assert.equal(demo.url, url);
      const bodies = [
        { query: 'What does caddy depend on?' },
        { query: 'what is the status of gitea' },
        { query: 'is anything unhealthy?' },
        { query: 'please restart immich' },
        { query: 'help' },
        { tool: 'get_entity', args: { slug_or_id: 'service:caddy' } },
        { tool: 'no_such_tool' },
      ];
      for (const body of bodies) {
        assert.equal(failed(await ask(gateway, body)), SESSION_NOT_FOUND, JSON.stringify(body));
      }
      // A direct call is named by its tool.
      const logged = `ERROR tavrin: query failed tool=no_such_tool error="${SESSION_NOT_FOUND.replaceAll('"', '\\"')}"`;
      await waitFor(gateway, (c) => c.stderr.includes(logged), `the log line ${logged}`);
      const unrouted = await ask(gateway, { query: 'restart everything' });
      assert.equal(failed(unrouted), 'no entity found in query: restart everything');
      await healthz(gateway);
    });

    test('SIGTERM stops the gateway with status 0, then the server', STEP, async () => {
      assert.deepEqual(await stop(gateway), { code: 0, signal: null }, transcript(gateway));
      assert.match(gateway.stderr, SHUTDOWN_LINE);
      assert.deepEqual(await stop(demo), { code: 0, signal: null }, transcript(demo));
    });
  });
}

// A server in the form of the SDK's session-management example, which
// answers an unknown session with 400 rather than the transport's 404; with
// json, in plain JSON bodies.
async function startSessionExample(port = 0, { json = false } = {}) {
  const script = path.join(path.dirname(new URL(import.meta.url).pathname), 'session_example_server.mjs');
  const args = [script, DEMO_DIR, String(port)];
  if (json) args.push('--json');
  const server = launch(json ? 'session-example --json' : 'session-example', process.execPath, args, {});
  const [, url, boundPort] = await waitFor(
    server,
    (c) => /^session-example listening on (http:\/\/127\.0\.0\.1:(\d+)\/mcp)$/m.exec(c.stdout),
    'the session example server to listen',
  );
  server.url = url;
  server.port = Number(boundPort);
  return server;
}

async function until(condition, what, ms = WAIT_MS) {
  const deadline = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

// Each server numbers what its tool has done: the execution requests of
// homelab-mcp, the runs of the example's counter.
const RESTARTED_SERVERS = [
  {
    name: 'homelab-mcp (404 for an unknown session)',
    start: (port) => startDemo({ json: false, port }),
    body: { query: 'please restart immich' },
    number: (result) => Number(/^req-(\d+)$/.exec(result.id)[1]),
  },
  {
    name: 'the SDK session example (400 for an unknown session)',
    start: startSessionExample,
    body: { tool: 'count', args: {} },
    number: (result) => result.runs,
  },
];

describe('TAVRIN_REOPEN_SESSION=1: the server restarted under a running query load', () => {
  before(requireSetup);
  after(killAll);

  for (const kind of RESTARTED_SERVERS) {
    test(`${kind.name}: every query succeeds again, and nothing runs twice`, STEP, async () => {
      let server = await kind.start(0);
      const gateway = await startGateway(server.url, { TAVRIN_REOPEN_SESSION: '1' });
      let phase = 'before';
      let loading = true;
      const outcomes = [];
      const worker = async () => {
        while (loading) {
          const started = phase;
          outcomes.push({ phase: started, envelope: await ask(gateway, kind.body) });
        }
      };
      const count = (p, member) => outcomes.filter((o) => o.phase === p && member in o.envelope).length;
      const workers = Array.from({ length: 4 }, worker);

      await until(() => count('before', 'result') >= 20, 'answers from the first server');
      assert.deepEqual(await stop(server), { code: 0, signal: null }, transcript(server));
      phase = 'down';
      await until(() => count('down', 'error') >= 4, 'failures while the server is down');
      server = await kind.start(server.port);
      phase = 'after';
      await until(() => count('after', 'result') >= 40, 'answers from the restarted server');
      loading = false;
      await Promise.all(workers);

      for (const o of outcomes.filter((x) => x.phase === 'down' && 'error' in x.envelope)) {
        assert.match(o.envelope.error, /connect: connection refused|EOF/, o.envelope.error);
      }
      // Every query sent once the new server listened was answered by it,
      // and its numbers run from 1 without a gap or a repeat: each refused
      // call ran exactly once.
      const after = outcomes.filter((o) => o.phase === 'after');
      for (const o of after) succeeded(gateway, o.envelope);
      const numbers = outcomes
        .filter((o) => o.phase !== 'before' && 'result' in o.envelope)
        .map((o) => kind.number(o.envelope.result))
        .sort((a, b) => a - b);
      assert.deepEqual(numbers, numbers.map((_, i) => i + 1));

      const reopened = gateway.stderr.match(new RegExp(String.raw`^${STAMP} INFO tavrin: mcp session reopened session=\S+$`, 'gm'));
      assert.equal(reopened?.length, 1, transcript(gateway));
      assert.deepEqual(await stop(gateway), { code: 0, signal: null }, transcript(gateway));
      assert.deepEqual(await stop(server), { code: 0, signal: null }, transcript(server));
    });
  }
});

// The server's own tools/list result, asked for in a session of our own.
async function serverToolsList(url) {
  const headers = { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' };
  const exchange = async (message, session) => {
    const res = await fetch(url, {
      method: 'POST',
      headers: session ? { ...headers, 'Mcp-Session-Id': session } : headers,
      body: JSON.stringify(message),
    });
    const text = await res.text();
    const data = text.split('\n').find((line) => line.startsWith('data: '));
    return { session: res.headers.get('mcp-session-id'), message: text === '' ? undefined : JSON.parse(data ? data.slice(6) : text) };
  };
  const { session } = await exchange({
    id: 1,
    jsonrpc: '2.0',
    method: 'initialize',
    params: { capabilities: {}, clientInfo: { name: 'interop', version: '1' }, protocolVersion: '2024-11-05' },
  });
  await exchange({ jsonrpc: '2.0', method: 'notifications/initialized', params: {} }, session);
  return (await exchange({ id: 2, jsonrpc: '2.0', method: 'tools/list', params: {} }, session)).message.result;
}

// The same value with the members of every object in sorted order.
function sortedMembers(value) {
  if (Array.isArray(value)) return value.map(sortedMembers);
  if (value === null || typeof value !== 'object') return value;
  return Object.fromEntries(
    Object.keys(value)
      .sort()
      .map((k) => [k, sortedMembers(value[k])]),
  );
}

for (const json of [false, true]) {
  describe(`the official SDK server${json ? ' answering plain JSON' : ''}: "help" and a 100 KB answer`, () => {
    let server;
    let gateway;
    let bounded;

    before(async () => {
      requireSetup();
      server = await startSessionExample(0, { json });
      [gateway, bounded] = await Promise.all([
        startGateway(server.url),
        startGateway(server.url, { TAVRIN_MAX_MESSAGE_BYTES: '65535' }),
      ]);
    });
    after(killAll);

    test('"help" answers the server\'s own tools/list result, members sorted', STEP, async () => {
      const res = await fetch(`http://127.0.0.1:${gateway.port}/query`, { method: 'POST', body: '{"query":"help"}' });
      const text = await res.text();
      const envelope = JSON.parse(text);
      const listing = succeeded(gateway, envelope);
      const own = await serverToolsList(server.url);
      assert.deepEqual(own.tools.map((t) => t.name), ['count', 'hundred_kb', 'echo']);
      assert.deepEqual(listing, own);
      // Sorted at every depth, and "<" escaped, in the gateway's own text.
      const wanted = JSON.stringify(sortedMembers(own)).replaceAll('<', '\\u003c').replaceAll('>', '\\u003e');
      assert.ok(text.includes(`"result":${wanted}}`), text);
      assert.match(text, /"description":"Answers a JSON document of 100 KB \\u003cdata\\u003e\."/);
    });

    test('a 100 KB tool result comes back whole', STEP, async () => {
      const result = succeeded(gateway, await ask(gateway, { tool: 'hundred_kb' }));
      assert.deepEqual(Object.keys(result), ['data']);
      assert.equal(result.data, 'x'.repeat(100000));
      assert.equal(succeeded(gateway, await ask(gateway, { tool: 'echo', args: { text: 'after' } })), 'after');
    });

    test('over TAVRIN_MAX_MESSAGE_BYTES the call fails, and the next one is served', STEP, async () => {
      const error = failed(await ask(bounded, { tool: 'hundred_kb' }));
      assert.equal(error, 'parse response: line longer than 65535 bytes (TAVRIN_MAX_MESSAGE_BYTES)');
      assert.equal(succeeded(bounded, await ask(bounded, { tool: 'echo', args: { text: 'still' } })), 'still');
    });

    test('SIGTERM stops the gateways with status 0, then the server', STEP, async () => {
      for (const g of [gateway, bounded]) assert.deepEqual(await stop(g), { code: 0, signal: null }, transcript(g));
      assert.deepEqual(await stop(server), { code: 0, signal: null }, transcript(server));
    });
  });
}

// The official SDK server run in each of its four ways (modern_sdk_server.mjs).
async function startModernSDK(mode) {
  const script = path.join(path.dirname(new URL(import.meta.url).pathname), 'modern_sdk_server.mjs');
  const server = launch(`modern-sdk ${mode}`, process.execPath, [script, DEMO_DIR, mode], {});
  const [, url] = await waitFor(
    server,
    (c) => /^modern-sdk listening on (http:\/\/127\.0\.0\.1:\d+\/mcp)$/m.exec(c.stdout),
    'the SDK server to listen',
  );
  server.url = url;
  return server;
}

// The requests the server logged, as "METHOD version=V session=S".
function loggedRequests(server) {
  return [...server.stdout.matchAll(/^request (.*)$/gm)].map((m) => m[1]);
}

const SDK_MODES = [
  { mode: 'stateful', session: true },
  { mode: 'json', session: true },
  { mode: 'stateless', session: false },
  { mode: 'stateless-json', session: false },
];

for (const { mode, session } of SDK_MODES) {
  describe(`TAVRIN_MCP_PROTOCOL=2025-11-25 against the SDK server, ${mode}`, () => {
    let server;
    let gateway;

    before(async () => {
      requireSetup();
      server = await startModernSDK(mode);
      gateway = await startGateway(server.url, { TAVRIN_MCP_PROTOCOL: '2025-11-25' });
    });
    after(killAll);

    test('the connected line names the revision, and the session only when there is one', STEP, () => {
      const line = new RegExp(
        String.raw`^${STAMP} INFO tavrin: mcp connected ${session ? String.raw`session=[0-9a-f-]{16}\.\.\. ` : ''}protocol=2025-11-25$`,
        'm',
      );
      assert.match(gateway.stderr, line, transcript(gateway));
    });

    test('direct calls with and without arguments', STEP, async () => {
      assert.deepEqual(succeeded(gateway, await ask(gateway, { tool: 'hello' })), { hello: 'world' });
      assert.deepEqual(succeeded(gateway, await ask(gateway, { tool: 'hello', args: {} })), { hello: 'world' });
      assert.equal(succeeded(gateway, await ask(gateway, { tool: 'echo', args: { text: 'with args' } })), 'with args');
    });

    test('200 concurrent calls each get their own value back', STEP, async () => {
      const values = Array.from({ length: 200 }, (_, i) => `value-${i}-${mode}`);
      const answers = await Promise.all(values.map((text) => ask(gateway, { tool: 'echo', args: { text } })));
      assert.deepEqual(
        answers.map((a) => succeeded(gateway, a)),
        values,
      );
    });

    if (mode === 'stateful') {
      test("the server's ping on the call's stream is answered and the call goes on", STEP, async () => {
        assert.deepEqual(succeeded(gateway, await ask(gateway, { tool: 'pinged' })), { pinged: true });
      });
    }

    test('every request after initialize carries the revision, the session\'s own stream is asked for once; SIGTERM ends the session', STEP, async () => {
      assert.deepEqual(await stop(gateway), { code: 0, signal: null }, transcript(gateway));
      const logged = loggedRequests(server);
      assert.match(logged[0], /^POST version=- session=-$/);
      const rest = logged.slice(1);
      assert.ok(rest.length > 200, String(rest.length));
      for (const r of rest) assert.match(r, session ? /^(POST|GET|DELETE) version=2025-11-25 session=[0-9a-f-]{36}$/ : /^(POST|GET) version=2025-11-25 session=-$/);
      assert.equal(rest.filter((r) => r.startsWith('GET')).length, 1);
      assert.equal(rest.filter((r) => r.startsWith('DELETE')).length, session ? 1 : 0);
      assert.ok(!session || rest.at(-1).startsWith('DELETE'), rest.at(-1));
      assert.deepEqual(await stop(server), { code: 0, signal: null }, transcript(server));
    });
  });
}

describe('the default revision against the same SDK servers, as before', () => {
  before(requireSetup);
  after(killAll);

  for (const { mode, session } of SDK_MODES) {
    test(`${mode}: ${session ? 'served, with no protocol header and no DELETE' : 'stops at start-up without a session'}`, STEP, async () => {
      const server = await startModernSDK(mode);
      if (!session) {
        const gateway = launch('tavrin', BINARY, ['serve'], { TAVRIN_MCP_URL: server.url, TAVRIN_LISTEN: '127.0.0.1:0' });
        const exit = await waitFor(gateway, (c) => c.exit, 'the gateway to exit');
        assert.equal(exit.code, 1, transcript(gateway));
        assert.match(
          gateway.stderr,
          new RegExp(String.raw`^${STAMP} ERROR tavrin: mcp connect url=${escapeRegExp(server.url)} error="no session ID in initialize response"$`, 'm'),
        );
      } else {
        const gateway = await startGateway(server.url);
        assert.match(gateway.stderr, SESSION_LINE, transcript(gateway));
        assert.deepEqual(succeeded(gateway, await ask(gateway, { tool: 'hello' })), { hello: 'world' });
        assert.equal(succeeded(gateway, await ask(gateway, { tool: 'echo', args: { text: 'classic' } })), 'classic');
        assert.deepEqual(await stop(gateway), { code: 0, signal: null }, transcript(gateway));
        for (const r of loggedRequests(server)) assert.match(r, /^POST version=- /);
      }
      assert.deepEqual(await stop(server), { code: 0, signal: null }, transcript(server));
    });
  }
});

// The official reference server, @modelcontextprotocol/server-everything, as
// pinned by tests/stdio's lock file, over HTTP (streamableHttp). Its
// handshake's answer opens with a priming event in 2025-11-25; with roots
// configured it registers a tool that asks for them on the session's own
// stream (a request tied to no call).
const EVERYTHING = path.join(STDIO_DIR, 'node_modules', '@modelcontextprotocol', 'server-everything', 'dist', 'index.js');

// A port nothing listens on now, for a server that cannot be told to let
// the kernel choose one it would name.
async function freePort() {
  const probe = net.createServer();
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

async function startEverything() {
  if (!existsSync(EVERYTHING)) {
    throw new Error(`no ${EVERYTHING}: run scripts/install-deps.sh test (or npm ci in tests/stdio)`);
  }
  const port = await freePort();
  const server = launch('server-everything', process.execPath, [EVERYTHING, 'streamableHttp'], { PORT: String(port) });
  await waitFor(server, (c) => c.stderr.includes(`listening on port ${port}`), 'server-everything to listen');
  server.url = `http://127.0.0.1:${port}/mcp`;
  return server;
}

for (const revision of ['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25']) {
  const classic = revision === '2024-11-05';
  describe(`TAVRIN_MCP_PROTOCOL=${revision} against server-everything over HTTP`, () => {
    let server;
    let gateway;

    before(async () => {
      requireSetup();
      server = await startEverything();
      gateway = await startGateway(server.url, {
        TAVRIN_MCP_PROTOCOL: revision,
        TAVRIN_MCP_ROOTS: 'file:///srv/data,file:///home/op',
      });
    });
    after(killAll);

    test('it connects: the connected line names the revision where it is negotiated', STEP, () => {
      const connected = new RegExp(
        String.raw`^${STAMP} INFO tavrin: mcp connected session=[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]\.\.\.` +
          (classic ? '$' : ` protocol=${revision}$`),
        'm',
      );
      assert.match(gateway.stderr, connected, transcript(gateway));
    });

    test('a direct call with arguments', STEP, async () => {
      assert.equal(succeeded(gateway, await ask(gateway, { tool: 'echo', args: { message: 'héllo' } })), 'Echo: héllo');
      assert.equal(succeeded(gateway, await ask(gateway, { tool: 'get-sum', args: { a: 2, b: 40 } })), 'The sum of 2 and 40 is 42.');
    });

    if (!classic) {
      test("the roots it asks for on the session's own stream are the configured ones", STEP, async () => {
        const listed = succeeded(gateway, await ask(gateway, { tool: 'get-roots-list', args: {} }));
        assert.match(listed, /^Current MCP Roots \(2 total\):\n\n1\. Unnamed Root\n {3}URI: file:\/\/\/srv\/data\n\n2\. Unnamed Root\n {3}URI: file:\/\/\/home\/op\n/);
      });
    }

    test('SIGTERM stops the gateway with status 0, then the server', STEP, async () => {
      assert.deepEqual(await stop(gateway), { code: 0, signal: null }, transcript(gateway));
      await stop(server);
    });
  });
}
