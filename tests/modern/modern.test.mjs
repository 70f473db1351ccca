// The real tavrin binary against servers of both eras that nobody here
// wrote, with TAVRIN_MCP_PROTOCOL=2026-07-28 or auto: the official SDK's
// 2.x server (pinned by this folder's package-lock.json) in strict modern
// mode and in both-eras mode, over HTTP and stdio; the 1.x SDK's server and
// server-everything, whose era auto finds to be the handshake's.
//
// TAVRIN_BINARY names the gateway binary, MODERN_DIR this folder (its
// node_modules installed), HOMELAB_MCP_DIR the demo's folder (the 1.x SDK),
// STDIO_DIR tests/stdio (server-everything).

import assert from 'node:assert/strict';
import { accessSync, constants, existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { killAll, launch } from '../support/child_launch.mjs';
import { waitUntil } from '../support/child_wait.mjs';
import { listeningPorts } from '../support/listening_ports.mjs';

const BINARY = process.env.TAVRIN_BINARY ?? '';
const DIR = process.env.MODERN_DIR ?? '';
const DEMO_DIR = process.env.HOMELAB_MCP_DIR ?? '';
const STDIO_DIR = process.env.STDIO_DIR ?? '';
const NODE = process.execPath;
const SDK2 = path.join(DIR, 'modern_sdk2_server.mjs');
const SDK1 = path.join(DIR, '..', 'interop', 'modern_sdk_server.mjs');
const EVERYTHING = path.join(STDIO_DIR, 'node_modules/@modelcontextprotocol/server-everything/dist/index.js');
const STAMP = String.raw`\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}`;
const WAIT_MS = 20000;

function setupProblem() {
  if (BINARY === '') return 'TAVRIN_BINARY is not set: it must name the tavrin binary';
  try {
    accessSync(BINARY, constants.X_OK);
  } catch {
    return `TAVRIN_BINARY=${BINARY} is not an executable file: build the tavrin target first`;
  }
  const needed = [
    [path.join(DIR, 'node_modules/@modelcontextprotocol/server/package.json'), 'tests/modern'],
    [path.join(DEMO_DIR, 'node_modules/@modelcontextprotocol/sdk/package.json'), 'examples/homelab-mcp'],
    [EVERYTHING, 'tests/stdio'],
  ];
  for (const [file, folder] of needed) {
    if (!existsSync(file)) return `${file} is missing: run scripts/install-deps.sh test (or npm ci in ${folder})`;
  }
  return undefined;
}

const problem = setupProblem();
const transcript = (c) => `--- ${c.name} stdout:\n${c.stdout}--- ${c.name} stderr:\n${c.stderr}---`;
const waitFor = (child, pick, what) => waitUntil(child, pick, what, WAIT_MS, { transcript });

async function stop(child) {
  if (child.exit === undefined) child.proc.kill('SIGTERM');
  await waitFor(child, (c) => c.exit, `${child.name} to exit`);
}

after(killAll);

// An HTTP server, its URL learnt from its first line.
async function startHTTP(name, args, listening) {
  const server = launch(name, NODE, args);
  const [, port] = await waitFor(server, (c) => listening.exec(c.stdout), `${name} to listen`);
  server.url = `http://127.0.0.1:${port}/mcp`;
  return server;
}

const startSDK2 = (mode) => startHTTP(`sdk2 ${mode}`, [SDK2, 'http', mode], /^listening (\d+)$/m);
const startSDK1 = () =>
  startHTTP('sdk1', [SDK1, DEMO_DIR, 'stateful'], /^modern-sdk listening on http:\/\/127\.0\.0\.1:(\d+)\/mcp$/m);

// The gateway, in front of url (or a command over stdio), on a port the
// kernel chooses.
async function startGateway(target, env) {
  const where = target.startsWith('http') ? { TAVRIN_MCP_URL: target } : { TAVRIN_MCP_COMMAND: target };
  const gateway = launch('tavrin', BINARY, ['serve'], { TAVRIN_LISTEN: '127.0.0.1:0', ...where, ...env });
  await waitFor(gateway, (c) => / INFO tavrin: gateway listening /.test(c.stderr) || c.exit, 'the gateway to listen');
  // The line comes just before the listeners are handed to the loops: the
  // port is polled for until the kernel shows it.
  let port = 0;
  for (const end = Date.now() + WAIT_MS; port === 0 && gateway.exit === undefined && Date.now() < end; ) {
    port = listeningPorts(gateway.proc.pid, '127.0.0.1')[0] ?? 0;
    if (port === 0) await new Promise((resolve) => setTimeout(resolve, 10));
  }
  assert.notEqual(port, 0, transcript(gateway));
  gateway.port = port;
  return gateway;
}

async function ask(gateway, body) {
  const res = await fetch(`http://127.0.0.1:${gateway.port}/query`, { method: 'POST', body: JSON.stringify(body) });
  assert.equal(res.status, 200);
  return JSON.parse(await res.text());
}

// The gateway's log lines before "gateway listening", time stamps dropped.
function startLines(gateway) {
  const lines = [];
  for (const line of gateway.stderr.split('\n')) {
    if (line.includes('gateway listening')) break;
    if (line.includes('mcp stderr')) continue;
    lines.push(line.replace(new RegExp(`^${STAMP} `), ''));
  }
  return lines;
}

// The requests the SDK 2.x HTTP server logged.
const requestLines = (server) => server.stdout.split('\n').filter((l) => l.startsWith('request '));

const MODERN_LINE = 'INFO tavrin: mcp connected protocol=2026-07-28 server=sdk2-modern/2.6.0';
const MODERN_ERA = 'INFO tavrin: mcp era era=modern reason="server/discover answered"';

// What each call of the SDK 2.x server answers, and the headers it saw.
const CALLS = [
  [{ tool: 'echo', args: { text: 'hi' } }, 'hi', 'mcp-method=tools/call mcp-name=echo params=-'],
  [{ tool: 'hello' }, { hello: 'world' }, 'mcp-method=tools/call mcp-name=hello params=-'],
  [
    { tool: 'region', args: { region: 'Zürich', count: 42, dry: true, note: 'n' } },
    { region: 'Zürich', count: 42, dry: true, note: 'n' },
    'mcp-method=tools/call mcp-name=region params=mcp-param-count=42,mcp-param-dry=true,mcp-param-region==?base64?WsO8cmljaA==?=',
  ],
  [
    { tool: 'region', args: { region: 'eu-west1' } },
    { region: 'eu-west1' },
    'mcp-method=tools/call mcp-name=region params=mcp-param-region=eu-west1',
  ],
];

describe('the SDK 2.x server', { concurrency: false }, () => {
  test('over HTTP, strict, with 2026-07-28: the open, the calls and their headers', async () => {
    assert.equal(problem, undefined, problem);
    const server = await startSDK2('strict');
    const gateway = await startGateway(server.url, { TAVRIN_MCP_PROTOCOL: '2026-07-28' });
    try {
      assert.deepEqual(startLines(gateway), [MODERN_LINE]);
      for (const [body, result] of CALLS) {
        assert.deepEqual((await ask(gateway, body)).result, result, JSON.stringify(body));
      }
      const help = await ask(gateway, { query: 'help' });
      assert.deepEqual(
        help.result.tools.map((t) => t.name),
        ['echo', 'hello', 'region', 'roots'],
      );
      const version = 'request POST version=2026-07-28 ';
      assert.deepEqual(requestLines(server), [
        `${version}mcp-method=server/discover mcp-name=- params=-`,
        `${version}mcp-method=tools/list mcp-name=- params=-`,
        ...CALLS.map(([, , headers]) => version + headers),
        `${version}mcp-method=tools/list mcp-name=- params=-`,
      ]);
    } finally {
      await stop(gateway);
      await stop(server);
    }
  });

  test('over HTTP: 200 concurrent calls with unique values, none crossed', async () => {
    assert.equal(problem, undefined, problem);
    const server = await startSDK2('strict');
    const gateway = await startGateway(server.url, { TAVRIN_MCP_PROTOCOL: '2026-07-28' });
    try {
      const answers = await Promise.all(
        Array.from({ length: 200 }, (_, i) => ask(gateway, { tool: 'region', args: { region: `r${i}`, count: i } })),
      );
      answers.forEach((a, i) => assert.deepEqual(a.result, { region: `r${i}`, count: i }));
      const calls = requestLines(server).filter((l) => l.includes('mcp-name=region'));
      assert.equal(calls.length, 200);
      for (const line of calls) {
        const [, count, region] = /mcp-param-count=(\d+),mcp-param-region=r(\d+)$/.exec(line);
        assert.equal(count, region, line);
      }
    } finally {
      await stop(gateway);
      await stop(server);
    }
  });

  test('over HTTP, both eras, with auto: the modern era is found', async () => {
    assert.equal(problem, undefined, problem);
    const server = await startSDK2('both');
    const gateway = await startGateway(server.url, { TAVRIN_MCP_PROTOCOL: 'auto' });
    try {
      assert.deepEqual(startLines(gateway), [MODERN_ERA, MODERN_LINE]);
      assert.equal((await ask(gateway, { tool: 'echo', args: { text: 'both' } })).result, 'both');
    } finally {
      await stop(gateway);
      await stop(server);
    }
  });

  for (const [mode, protocol] of [
    ['strict', '2026-07-28'],
    ['strict', 'auto'],
    ['both', 'auto'],
  ]) {
    test(`over stdio, ${mode}, with ${protocol}`, async () => {
      assert.equal(problem, undefined, problem);
      const command = `${NODE} ${SDK2} stdio ${mode}`;
      const gateway = await startGateway(command, { TAVRIN_MCP_PROTOCOL: protocol });
      try {
        const lines = startLines(gateway);
        const connected = new RegExp(
          `^INFO tavrin: mcp connected command="${command.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}" pid=\\d+ protocol=2026-07-28 server=sdk2-modern/2\\.6\\.0$`,
        );
        assert.equal(lines.length, protocol === 'auto' ? 2 : 1, lines.join('\n'));
        if (protocol === 'auto') assert.equal(lines[0], MODERN_ERA);
        assert.match(lines.at(-1), connected);
        for (const [body, result] of CALLS) {
          assert.deepEqual((await ask(gateway, body)).result, result, JSON.stringify(body));
        }
      } finally {
        await stop(gateway);
      }
    });
  }
});

describe('input required, with the SDK 2.x server', { concurrency: false }, () => {
  test('over HTTP: roots given when set, -32021 named when not', async () => {
    assert.equal(problem, undefined, problem);
    const server = await startSDK2('strict');
    const withRoots = await startGateway(server.url, {
      TAVRIN_MCP_PROTOCOL: '2026-07-28',
      TAVRIN_MCP_ROOTS: 'file:///srv/data,file:///home/me',
    });
    const without = await startGateway(server.url, { TAVRIN_MCP_PROTOCOL: '2026-07-28' });
    try {
      assert.deepEqual((await ask(withRoots, { tool: 'roots' })).result, {
        roots: ['file:///srv/data', 'file:///home/me'],
      });
      const calls = requestLines(server).filter((l) => l.includes('mcp-name=roots'));
      assert.equal(calls.length, 2, 'the call, then its one round');
      assert.equal(
        (await ask(without, { tool: 'roots' })).error,
        'rpc error: missing client capability (-32021): {"code":-32021,"message":"Cannot request input \'where\' (roots/list): the request\'s client capabilities do not declare the required capability","data":{"requiredCapabilities":{"roots":{}}}}',
      );
    } finally {
      await stop(withRoots);
      await stop(without);
      await stop(server);
    }
  });

  test('over stdio: roots given', async () => {
    assert.equal(problem, undefined, problem);
    const gateway = await startGateway(`${NODE} ${SDK2} stdio strict`, {
      TAVRIN_MCP_PROTOCOL: '2026-07-28',
      TAVRIN_MCP_ROOTS: 'file:///srv/data',
    });
    try {
      assert.deepEqual((await ask(gateway, { tool: 'roots' })).result, { roots: ['file:///srv/data'] });
    } finally {
      await stop(gateway);
    }
  });
});

describe('servers of the handshake era, with auto', { concurrency: false }, () => {
  test('the 1.x SDK server over HTTP', async () => {
    assert.equal(problem, undefined, problem);
    const server = await startSDK1();
    const gateway = await startGateway(server.url, { TAVRIN_MCP_PROTOCOL: 'auto' });
    try {
      const lines = startLines(gateway);
      assert.deepEqual(lines.slice(0, 1), [
        'INFO tavrin: mcp era era=legacy reason="server/discover: rpc error: {\\"code\\":-32000,\\"message\\":\\"Bad Request: Server not initialized\\"}"',
      ]);
      assert.match(lines[1], /^INFO tavrin: mcp connected session=[0-9a-f-]{16}\.\.\. protocol=2025-11-25$/);
      assert.equal((await ask(gateway, { tool: 'echo', args: { text: 'legacy' } })).result, 'legacy');
    } finally {
      await stop(gateway);
      await stop(server);
    }
  });

  test('a stdio server silent before initialize: legacy after 5 s', async () => {
    assert.equal(problem, undefined, problem);
    const dir = mkdtempSync(path.join(tmpdir(), 'tavrin-modern-'));
    const log = path.join(dir, 'lines');
    const fake = path.join(STDIO_DIR, 'fake_stdio_server.mjs');
    const started = Date.now();
    const gateway = await startGateway(`${NODE} ${fake} --silent-before-initialize`, {
      TAVRIN_MCP_PROTOCOL: 'auto',
      FAKE_STDIO_LOG: log,
    });
    try {
      assert.ok(Date.now() - started >= 5000, 'the probe is given its 5 s');
      assert.deepEqual(startLines(gateway).slice(0, 1), [
        'INFO tavrin: mcp era era=legacy reason="server/discover: mcp server: no answer within 5s"',
      ]);
      assert.deepEqual(readFileSync(log, 'utf8').split('\n').slice(0, 4), [
        '{"id":1,"jsonrpc":"2.0","method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":{"name":"tavrin","version":"2.0"},"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}}',
        '{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"timeout","requestId":1}}',
        '{"id":3,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"tavrin","version":"2.0"},"protocolVersion":"2025-11-25"}}',
        '{"jsonrpc":"2.0","method":"notifications/initialized","params":{}}',
      ]);
      assert.deepEqual((await ask(gateway, { tool: 'echo', args: { a: 1 } })).result, { a: 1 });
    } finally {
      await stop(gateway);
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('server-everything over HTTP', async () => {
    assert.equal(problem, undefined, problem);
    const probe = net.createServer();
    await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
    const { port } = probe.address();
    await new Promise((resolve) => probe.close(resolve));
    const server = launch('server-everything', NODE, [EVERYTHING, 'streamableHttp'], { PORT: String(port) });
    await waitFor(server, (c) => c.stderr.includes(`listening on port ${port}`), 'server-everything to listen');
    const gateway = await startGateway(`http://127.0.0.1:${port}/mcp`, { TAVRIN_MCP_PROTOCOL: 'auto' });
    try {
      const lines = startLines(gateway);
      assert.match(lines[0], /^INFO tavrin: mcp era era=legacy reason="server\/discover: (rpc error: .*|unexpected HTTP status 4\d\d)"$/);
      assert.match(lines[1], /^INFO tavrin: mcp connected session=\S{16}\.\.\. protocol=2025-11-25$/);
      assert.equal((await ask(gateway, { tool: 'echo', args: { message: 'hi' } })).result, 'Echo: hi');
    } finally {
      await stop(gateway);
      await stop(server);
    }
  });

  test('server-everything over stdio', async () => {
    assert.equal(problem, undefined, problem);
    const gateway = await startGateway(`${NODE} ${EVERYTHING} stdio`, { TAVRIN_MCP_PROTOCOL: 'auto' });
    try {
      const lines = startLines(gateway);
      assert.equal(
        lines[0],
        'INFO tavrin: mcp era era=legacy reason="server/discover: rpc error: {\\"code\\":-32601,\\"message\\":\\"Method not found\\"}"',
      );
      assert.match(lines[1], /^INFO tavrin: mcp connected command=".*" pid=\d+ protocol=2025-11-25$/);
      assert.equal((await ask(gateway, { tool: 'echo', args: { message: 'hi' } })).result, 'Echo: hi');
    } finally {
      await stop(gateway);
    }
  });
});
