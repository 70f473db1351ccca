// The real tavrin binary serving MCP at /mcp (TAVRIN_MCP_FACE=1) to the
// official SDK's client (@modelcontextprotocol/sdk, StreamableHTTPClientTransport),
// in front of the published everything server, which tavrin reaches over
// stdio (a child it starts) or over Streamable HTTP: what the client gets
// through tavrin is what it gets from the server directly, and 50 clients
// calling at once each get their own answers.
//
// TAVRIN_BINARY names the gateway binary, HOMELAB_MCP_DIR the demo's folder
// (whose node_modules hold the SDK), STDIO_DIR tests/stdio (whose
// node_modules hold the everything server); scripts/install-deps.sh test
// installs both.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { accessSync, constants, existsSync, mkdtempSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { waitUntil } from '../support/child_wait.mjs';
import { listeningPorts } from '../support/listening_ports.mjs';

const BINARY = process.env.TAVRIN_BINARY ?? '';
const SDK = path.join(process.env.HOMELAB_MCP_DIR ?? '', 'node_modules', '@modelcontextprotocol', 'sdk', 'dist', 'esm');
const FAKE_STDIO = path.join(process.env.STDIO_DIR ?? '', 'fake_stdio_server.mjs');
const EVERYTHING = path.join(process.env.STDIO_DIR ?? '', 'node_modules', '@modelcontextprotocol', 'server-everything', 'dist', 'index.js');
const CLIENTS = path.join(process.env.FACE_DIR ?? '', 'node_modules', '@modelcontextprotocol');
const INSPECTOR = path.join(CLIENTS, 'inspector', 'clients', 'launcher', 'build', 'index.js');
const NODE = process.execPath;
const WAIT_MS = 20000;

function setupProblem() {
  if (BINARY === '') return 'TAVRIN_BINARY is not set: it must name the tavrin binary';
  try {
    accessSync(BINARY, constants.X_OK);
  } catch {
    return `TAVRIN_BINARY=${BINARY} is not an executable file: build the tavrin target first`;
  }
  if (!existsSync(path.join(SDK, 'client', 'index.js'))) return `no SDK in ${SDK}: run npm ci in examples/homelab-mcp`;
  if (!existsSync(EVERYTHING)) return `no everything server at ${EVERYTHING}: run npm ci in tests/stdio`;
  if (!existsSync(INSPECTOR) || !existsSync(path.join(CLIENTS, 'client', 'package.json')))
    return `no MCP Inspector or second-generation client in ${CLIENTS}: run npm ci in tests/face`;
  return undefined;
}
const problem = setupProblem();
const sdk = problem === undefined
  ? {
      ...(await import(path.join(SDK, 'client', 'index.js'))),
      ...(await import(path.join(SDK, 'client', 'streamableHttp.js'))),
      ...(await import(path.join(SDK, 'client', 'stdio.js'))),
      ...(await import(path.join(SDK, 'types.js'))),
    }
  : {};
const sdk2 = problem === undefined ? await import(path.join(CLIENTS, 'client', 'dist', 'index.mjs')) : {};
const sdk2Stdio = problem === undefined ? await import(path.join(CLIENTS, 'client', 'dist', 'stdio.mjs')) : {};

const running = new Set();
process.on('exit', () => {
  for (const child of running) child.proc.kill('SIGKILL');
});
after(() => {
  for (const child of running) child.proc.kill('SIGKILL');
});

// stdout: 'pipe' for a child whose output the test reads.
function launch(name, command, args, env, stdout = 'ignore') {
  const proc = spawn(command, args, { env: { PATH: process.env.PATH, ...env }, stdio: ['ignore', stdout, 'pipe'] });
  const child = { name, proc, stderr: '', exit: undefined, listeners: new Set() };
  const notify = () => {
    for (const listener of [...child.listeners]) listener();
  };
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (chunk) => {
    child.stderr += chunk;
    notify();
  });
  proc.on('close', (code, signal) => {
    child.exit = { code, signal };
    running.delete(child);
    notify();
  });
  running.add(child);
  return child;
}

const waitFor = (child, pick, what) => waitUntil(child, pick, what, WAIT_MS, { name: child.name });

async function stop(child) {
  child.proc.kill('SIGTERM');
  return waitFor(child, (c) => c.exit, `${child.name} to exit`);
}

// A port nothing listens on, for the HTTP server, which takes a fixed one.
async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

async function startGateway(env) {
  if (problem !== undefined) throw new Error(problem);
  const gateway = launch('tavrin', BINARY, ['serve'], { TAVRIN_LISTEN: '127.0.0.1:0', TAVRIN_MCP_FACE: '1', ...env });
  await waitFor(gateway, (c) => c.stderr.includes('tavrin: gateway listening'), 'the gateway to listen');
  const deadline = Date.now() + WAIT_MS;
  while (listeningPorts(gateway.proc.pid, '127.0.0.1').length === 0) {
    if (Date.now() > deadline || gateway.exit !== undefined) throw new Error(`the gateway listens on no port\n${gateway.stderr}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  gateway.url = `http://127.0.0.1:${listeningPorts(gateway.proc.pid, '127.0.0.1')[0]}/mcp`;
  return gateway;
}

async function startHTTPServer() {
  const port = await freePort();
  const server = launch('everything', NODE, [EVERYTHING, 'streamableHttp'], { PORT: String(port) });
  await waitFor(server, (c) => c.stderr.includes(`listening on port ${port}`), 'the everything server to listen');
  server.url = `http://127.0.0.1:${port}/mcp`;
  return server;
}

async function connect(transport, kit = sdk) {
  const client = new kit.Client({ name: 'face-test', version: '1.0.0' });
  await client.connect(transport);
  return client;
}
const overHTTP = (url) => connect(new sdk.StreamableHTTPClientTransport(new URL(url)));
const overStdio = () => connect(new sdk.StdioClientTransport({ command: NODE, args: [EVERYTHING, 'stdio'], stderr: 'ignore' }));

// The capabilities less what tavrin does not relay yet.
function relayedCapabilities(capabilities) {
  const out = structuredClone(capabilities);
  for (const [capability, flag] of [['resources', 'subscribe']]) {
    if (out[capability]) delete out[capability][flag];
  }
  return out;
}

const timeless = (read) => ({
  ...read,
  contents: read.contents.map((c) => ({ ...c, text: c.text.replace(/ created at .*$/, ' created at T') })),
});

// Every feature the server offers a client without capabilities of its
// own, asked of both; the answers must be the same.
async function sameThroughTavrin(direct, through) {
  assert.deepEqual(through.getServerVersion(), direct.getServerVersion());
  assert.equal(through.getInstructions(), direct.getInstructions());
  assert.deepEqual(through.getServerCapabilities(), relayedCapabilities(direct.getServerCapabilities()));
  const resources = await direct.listResources();
  const asks = [
    (c) => c.listTools(),
    (c) => c.callTool({ name: 'echo', arguments: { message: 'through tavrin' } }),
    (c) => c.callTool({ name: 'get-sum', arguments: { a: 19, b: 23 } }),
    (c) => c.callTool({ name: 'get-structured-content', arguments: { location: 'New York' } }),
    (c) => c.callTool({ name: 'no-such-tool', arguments: {} }),
    (c) => c.listResources(),
    (c) => c.listResourceTemplates(),
    (c) => c.readResource({ uri: resources.resources[0].uri }),
    // Its text names the second it was made at.
    (c) => c.readResource({ uri: 'demo://resource/dynamic/text/7' }).then(timeless),
    (c) => c.listPrompts(),
    (c) => c.getPrompt({ name: 'simple-prompt' }),
    (c) => c.getPrompt({ name: 'args-prompt', arguments: { city: 'Lyon', state: 'Rhône' } }),
    (c) => c.complete({ ref: { type: 'ref/prompt', name: 'completable-prompt' }, argument: { name: 'department', value: 'E' } }),
    (c) => c.setLoggingLevel('debug'),
    (c) => c.ping(),
  ];
  for (const ask of asks) {
    const settle = (p) => p.then((value) => ({ value }), (error) => ({ error: { code: error.code, message: error.message } }));
    const [want, got] = [await settle(ask(direct)), await settle(ask(through))];
    assert.deepEqual(got, want, ask.toString());
  }
}

describe('tavrin serves MCP at /mcp', { concurrency: false }, () => {
  test('over stdio: the SDK client gets through tavrin what it gets from the server directly', async () => {
    const gateway = await startGateway({ TAVRIN_MCP_COMMAND: `${NODE} ${EVERYTHING} stdio` });
    const direct = await overStdio();
    const through = await overHTTP(gateway.url);
    await sameThroughTavrin(direct, through);
    // The session ends by DELETE; a call on it after is refused.
    const session = through.transport.sessionId;
    await through.transport.terminateSession();
    const ended = await fetch(gateway.url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'Mcp-Session-Id': session, 'MCP-Protocol-Version': '2025-11-25' },
      body: '{"jsonrpc":"2.0","id":1,"method":"tools/list"}',
    });
    assert.equal(ended.status, 404);
    assert.equal(await ended.text(), '{"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"Session not found"}}');
    await direct.close();
    await through.close();
    assert.deepEqual(await stop(gateway), { code: 0, signal: null }, gateway.stderr);
  });

  test('over Streamable HTTP: the same, and a revision of its own for each client', async () => {
    const server = await startHTTPServer();
    const gateway = await startGateway({ TAVRIN_MCP_URL: server.url, TAVRIN_MCP_PROTOCOL: '2025-06-18' });
    const direct = await overHTTP(server.url);
    const through = await overHTTP(gateway.url);
    await sameThroughTavrin(direct, through);
    // An older client is answered in its own revision.
    const old = await fetch(gateway.url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' },
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'old', version: '1' } } }),
    });
    assert.equal((await old.json()).result.protocolVersion, '2025-03-26');
    await direct.close();
    await through.close();
    assert.deepEqual(await stop(gateway), { code: 0, signal: null }, gateway.stderr);
    await stop(server);
  });

  test('the second-generation client (@modelcontextprotocol/client) gets the same as directly too', async () => {
    const gateway = await startGateway({ TAVRIN_MCP_COMMAND: `${NODE} ${EVERYTHING} stdio` });
    const direct = await connect(new sdk2Stdio.StdioClientTransport({ command: NODE, args: [EVERYTHING, 'stdio'], stderr: 'ignore' }), sdk2);
    const through = await connect(new sdk2.StreamableHTTPClientTransport(new URL(gateway.url)), sdk2);
    await sameThroughTavrin(direct, through);
    await direct.close();
    await through.close();
    assert.deepEqual(await stop(gateway), { code: 0, signal: null }, gateway.stderr);
  });

  test("the MCP Inspector's command line lists and calls tools through tavrin", async () => {
    const gateway = await startGateway({ TAVRIN_MCP_COMMAND: `${NODE} ${EVERYTHING} stdio` });
    const catalog = path.join(mkdtempSync(path.join(tmpdir(), 'tavrin-face-')), 'mcp.json');
    const inspect = async (...args) => {
      const cli = launch('inspector', NODE, [INSPECTOR, '--cli', gateway.url, ...args], { MCP_CATALOG_PATH: catalog, HOME: path.dirname(catalog) }, 'pipe');
      cli.stdout = '';
      cli.proc.stdout.setEncoding('utf8');
      cli.proc.stdout.on('data', (chunk) => (cli.stdout += chunk));
      const exit = await waitFor(cli, (c) => c.exit, 'the inspector to exit');
      assert.deepEqual(exit, { code: 0, signal: null }, cli.stderr);
      return JSON.parse(cli.stdout);
    };
    const direct = await overStdio();
    assert.deepEqual(await inspect('--method', 'tools/list'), await direct.listTools());
    assert.deepEqual(await inspect('--method', 'tools/call', '--tool-name', 'echo', '--tool-arg', 'message=from the inspector'), {
      content: [{ type: 'text', text: 'Echo: from the inspector' }],
    });
    await direct.close();
    assert.deepEqual(await stop(gateway), { code: 0, signal: null }, gateway.stderr);
  });

  test("over stdio: the server's changed tool list reaches each client's own stream", async () => {
    const gateway = await startGateway({ TAVRIN_MCP_COMMAND: `${NODE} ${FAKE_STDIO}` });
    const clients = await Promise.all([overHTTP(gateway.url), overHTTP(gateway.url)]);
    const heard = clients.map(() => []);
    clients.forEach((client, n) => client.setNotificationHandler(sdk.ToolListChangedNotificationSchema, (note) => heard[n].push(note)));
    // Each client opens its stream on its own after the handshake: the
    // server says its list changed until both have heard it.
    let said = 0;
    while (!heard.every((h) => h.length > 0) && said < 100) {
      const result = await clients[0].callTool({ name: 'changed', arguments: {} });
      assert.deepEqual(result, { content: [{ type: 'text', text: 'changed' }] });
      said++;
      await new Promise((resolve) => setImmediate(resolve));
    }
    for (const h of heard) {
      assert.ok(h.length > 0 && h.length <= said, `heard ${h.length} of ${said}`);
      for (const note of h) assert.equal(note.method, 'notifications/tools/list_changed');
    }
    await Promise.all(clients.map((c) => c.close()));
    assert.deepEqual(await stop(gateway), { code: 0, signal: null }, gateway.stderr);
  });

  test('50 clients, each with its own session, 200 concurrent calls with unique values: none crossed', async () => {
    const gateway = await startGateway({ TAVRIN_MCP_COMMAND: `${NODE} ${EVERYTHING} stdio` });
    const clients = await Promise.all(Array.from({ length: 50 }, () => overHTTP(gateway.url)));
    const sessions = new Set(clients.map((c) => c.transport.sessionId));
    assert.equal(sessions.size, 50);
    const calls = [];
    clients.forEach((client, n) => {
      for (let k = 0; k < 4; k++) {
        const message = `client ${n} call ${k}`;
        calls.push(client.callTool({ name: 'echo', arguments: { message } }).then((result) => [message, result]));
      }
    });
    const answered = await Promise.all(calls);
    assert.equal(answered.length, 200);
    for (const [message, result] of answered) {
      assert.deepEqual(result, { content: [{ type: 'text', text: `Echo: ${message}` }] });
    }
    await Promise.all(clients.map((c) => c.close()));
    assert.deepEqual(await stop(gateway), { code: 0, signal: null }, gateway.stderr);
  });
});
