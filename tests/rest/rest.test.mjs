// The REST face (TAVRIN_REST_TOOLS=1) of the real tavrin binary in front of
// servers nobody here wrote, started over stdio: the demo server and the
// published servers of tests/stdio. Their OpenAPI documents must pass a
// maintained OpenAPI 3.1 validator (pinned by this folder's lock file), and
// a client generated from each by a maintained generator must call a tool
// with typed arguments, and the page at /docs must work in headless
// Chromium under its own policy:
// a form filled in, a tool called, the envelope shown. A screenshot of the
// page is left in SHOTS_DIR.
//
// TAVRIN_BINARY names the gateway, STDIO_DIR tests/stdio (its node_modules
// installed), HOMELAB_MCP_DIR the demo server's folder, CHROMIUM the
// browser, SHOTS_DIR where the screenshot and the documents go.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { Validator } from '@seriousme/openapi-schema-validator';
import { listeningPorts } from '../support/listening_ports.mjs';

const BINARY = process.env.TAVRIN_BINARY ?? '';
const SERVERS = path.join(process.env.STDIO_DIR ?? '', 'node_modules', '@modelcontextprotocol');
const DEMO = path.join(process.env.HOMELAB_MCP_DIR ?? '', 'server.js');
const CHROMIUM = process.env.CHROMIUM ?? 'chromium';
const SHOTS = process.env.SHOTS_DIR ?? tmpdir();
const NODE = process.execPath;
const WAIT_MS = 20000;

const scratch = mkdtempSync(path.join(tmpdir(), 'tavrin-rest-'));
const running = new Set();
after(() => {
  for (const p of running) p.kill('SIGKILL');
  rmSync(scratch, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
});

async function until(done, what, ms = WAIT_MS) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await done();
    if (got) return got;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// A port nothing listens on now, for a gateway whose origin must be known
// before it starts.
function freePort() {
  return new Promise((resolve) => {
    const s = createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// tavrin serve with the REST face in front of words, a stdio server.
async function startGateway(words, env = {}) {
  assert.ok(existsSync(BINARY), `TAVRIN_BINARY=${BINARY} must name the tavrin binary`);
  for (const word of words.slice(1, 2)) assert.ok(existsSync(word), `${word} missing: run scripts/install-deps.sh test`);
  const proc = spawn(BINARY, ['serve'], {
    env: {
      PATH: process.env.PATH,
      TAVRIN_MCP_COMMAND: words.join(' '),
      TAVRIN_LISTEN: '127.0.0.1:0',
      TAVRIN_REST_TOOLS: '1',
      ...env,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  running.add(proc);
  let stderr = '';
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (chunk) => (stderr += chunk));
  await until(() => stderr.includes('tavrin: gateway listening'), `tavrin to listen: ${stderr}`);
  const [port] = await until(() => {
    const ports = listeningPorts(proc.pid, '127.0.0.1');
    return ports.length > 0 ? ports : undefined;
  }, 'the listening port');
  return {
    base: `http://127.0.0.1:${port}`,
    stderr: () => stderr,
    async stop() {
      proc.kill('SIGTERM');
      const code = await new Promise((resolve) => proc.on('close', resolve));
      running.delete(proc);
      assert.equal(code, 0, stderr);
    },
  };
}

const servers = {
  demo: [NODE, DEMO, '--stdio'],
  'server-everything': [NODE, path.join(SERVERS, 'server-everything/dist/index.js'), 'stdio'],
  'server-filesystem': [NODE, path.join(SERVERS, 'server-filesystem/dist/index.js'), scratch],
  'server-memory': [NODE, path.join(SERVERS, 'server-memory/dist/index.js')],
};

describe('the OpenAPI document', () => {
  for (const [name, words] of Object.entries(servers)) {
    test(`${name}: passes the OpenAPI 3.1 validator and describes every tool`, async () => {
      const gateway = await startGateway(words, { MEMORY_FILE_PATH: path.join(scratch, 'memory.jsonl') });
      const res = await fetch(`${gateway.base}/openapi.json`);
      assert.equal(res.status, 200);
      const text = await res.text();
      mkdirSync(SHOTS, { recursive: true });
      writeFileSync(path.join(SHOTS, `openapi-${name}.json`), JSON.stringify(JSON.parse(text), null, 2));
      const validator = new Validator();
      const verdict = await validator.validate(JSON.parse(text));
      assert.deepEqual(verdict, { valid: true });
      // Every tool of the listing has its path, the same tools /query's help lists.
      const help = await (await fetch(`${gateway.base}/query`, { method: 'POST', body: '{"query":"help"}' })).json();
      const listed = help.result.tools.map((t) => `/tools/${encodeURIComponent(t.name)}`).sort();
      const described = Object.keys(JSON.parse(text).paths).filter((p) => p.startsWith('/tools/')).sort();
      assert.deepEqual(described, listed);
      await gateway.stop();
    });
  }
});

// A tool of each server, arguments of its own types, and what the call's
// result must match.
const calls = {
  demo: { path: '/tools/get_entity', body: "{ slug_or_id: 'service:caddy' }", result: /caddy/ },
  'server-everything': { path: '/tools/get-sum', body: '{ a: 19, b: 23 }', result: /\b42\b/ },
  'server-filesystem': { path: '/tools/list_allowed_directories', body: '{}', result: /Allowed directories/ },
  'server-memory': {
    path: '/tools/create_entities',
    body: "{ entities: [{ name: 'tavrin', entityType: 'gateway', observations: ['typed'] }] }",
    result: /tavrin/,
  },
};

const HERE = path.dirname(new URL(import.meta.url).pathname);
const tool = (name) => path.join(HERE, 'node_modules', '.bin', name);

// Compiles the TypeScript sources in dir; the compiler's output and status.
function compile(dir, files) {
  const r = spawnSync(tool('tsc'), ['--strict', '--target', 'es2022', '--module', 'nodenext',
    '--moduleResolution', 'nodenext', '--lib', 'es2022,dom', '--skipLibCheck', '--outDir', 'out', ...files],
  { cwd: dir, encoding: 'utf8' });
  return { status: r.status, output: r.stdout + r.stderr };
}

describe('a client generated from the document', () => {
  for (const [name, words] of Object.entries(servers)) {
    test(`${name}: openapi-typescript and openapi-fetch call a tool with typed arguments`, async () => {
      const gateway = await startGateway(words, { MEMORY_FILE_PATH: path.join(scratch, `${name}-memory.jsonl`) });
      const dir = mkdtempSync(path.join(scratch, `client-${name}-`));
      symlinkSync(path.join(HERE, 'node_modules'), path.join(dir, 'node_modules'));
      writeFileSync(path.join(dir, 'package.json'), '{"type":"module"}');
      writeFileSync(path.join(dir, 'openapi.json'), await (await fetch(`${gateway.base}/openapi.json`)).text());
      const generated = spawnSync(tool('openapi-typescript'), ['openapi.json', '-o', 'schema.d.ts'], { cwd: dir, encoding: 'utf8' });
      assert.equal(generated.status, 0, generated.stderr);
      const call = calls[name];
      const client = (body) => `import createClient from 'openapi-fetch';
import type { paths } from './schema.js';
const client = createClient<paths>({ baseUrl: ${JSON.stringify(gateway.base)} });
const { data, error } = await client.POST(${JSON.stringify(call.path)}, { body: ${body} });
console.log(JSON.stringify(data ?? error));
`;
      writeFileSync(path.join(dir, 'call.ts'), client(call.body));
      const built = compile(dir, ['call.ts']);
      assert.equal(built.status, 0, built.output);
      const ran = spawnSync(NODE, ['out/call.js'], { cwd: dir, encoding: 'utf8' });
      assert.equal(ran.status, 0, ran.stderr);
      const envelope = JSON.parse(ran.stdout);
      assert.equal(envelope.agent_slug, 'agent:tavrin');
      assert.match(JSON.stringify(envelope.result), call.result);
      // A call whose arguments break the generated types does not compile.
      writeFileSync(path.join(dir, 'wrong.ts'), client('{ unknown_argument: [true] }'));
      const refused = compile(dir, ['wrong.ts']);
      assert.notEqual(refused.status, 0);
      assert.match(refused.output, /wrong\.ts\(4,\d+\): error TS2\d+/);
      await gateway.stop();
    });
  }
});

// A page driven over the DevTools protocol.
async function openBrowser() {
  const profile = mkdtempSync(path.join(scratch, 'profile-'));
  const proc = spawn(CHROMIUM, ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
    `--user-data-dir=${profile}`, '--remote-debugging-port=0', '--window-size=1100,1400', 'about:blank'],
  { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  running.add(proc);
  let stderr = '';
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (chunk) => (stderr += chunk));
  const [, port] = await until(() => /DevTools listening on ws:\/\/127\.0\.0\.1:(\d+)\//.exec(stderr), 'Chromium');
  const pages = await until(async () => {
    const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
    return list.find((t) => t.type === 'page');
  }, 'a page');
  const socket = new WebSocket(pages.webSocketDebuggerUrl);
  await new Promise((resolve, reject) => {
    socket.onopen = resolve;
    socket.onerror = reject;
  });
  let next = 0;
  const waiting = new Map();
  const events = [];
  socket.onmessage = (m) => {
    const msg = JSON.parse(m.data);
    if (msg.id !== undefined && waiting.has(msg.id)) {
      const { resolve, reject } = waiting.get(msg.id);
      waiting.delete(msg.id);
      if (msg.error) reject(new Error(JSON.stringify(msg.error)));
      else resolve(msg.result);
    } else if (msg.method) {
      events.push(msg);
    }
  };
  const send = (method, params = {}) => new Promise((resolve, reject) => {
    const id = ++next;
    waiting.set(id, { resolve, reject });
    socket.send(JSON.stringify({ id, method, params }));
  });
  const evaluate = async (expression) => {
    const r = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) throw new Error(JSON.stringify(r.exceptionDetails));
    return r.result.value;
  };
  await send('Page.enable');
  await send('Runtime.enable');
  await send('Log.enable');
  return {
    send,
    evaluate,
    events,
    async type(selector, text) {
      await evaluate(`document.querySelector(${JSON.stringify(selector)}).focus()`);
      await send('Input.insertText', { text });
    },
    async click(selector) {
      const box = await evaluate(`(() => { const e = document.querySelector(${JSON.stringify(selector)});
        e.scrollIntoView(); const r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()`);
      for (const type of ['mousePressed', 'mouseReleased'])
        await send('Input.dispatchMouseEvent', { type, x: box[0], y: box[1], button: 'left', clickCount: 1 });
    },
    async close() {
      socket.close();
      const closed = new Promise((resolve) => proc.on('close', resolve));
      process.kill(-proc.pid, 'SIGTERM'); // the browser and the processes it started
      await closed;
      running.delete(proc);
    },
  };
}

const shown = (page, tool) => until(
  () => page.evaluate(`document.querySelector('section[data-tool=${JSON.stringify(tool)}] pre.answer').textContent`),
  `the answer of ${tool}`);

// The page posts from the gateway's own origin, which the operator lists as
// any other (TAVRIN_CORS_ORIGINS).
async function startForPage(env = {}) {
  const port = await freePort();
  return startGateway(servers['server-everything'], {
    TAVRIN_LISTEN: `127.0.0.1:${port}`, TAVRIN_CORS_ORIGINS: `http://127.0.0.1:${port}`, ...env,
  });
}

describe('the page at /docs', () => {
  test('server-everything: a form filled in calls the tool and shows its envelope', async () => {
    const gateway = await startForPage();
    const page = await openBrowser();
    await page.send('Page.navigate', { url: `${gateway.base}/docs` });
    const ready = await until(() => page.evaluate('document.body.dataset.ready'), 'the page to list the tools');
    const described = Object.keys((await (await fetch(`${gateway.base}/openapi.json`)).json()).paths).length - 1;
    assert.equal(Number(ready), described);

    await page.type('section[data-tool="echo"] input[name="message"]', 'hello from a page');
    await page.click('section[data-tool="echo"] button');
    const echoed = JSON.parse(await shown(page, 'echo'));
    assert.deepEqual({ ...echoed, elapsed_ms: 0 }, {
      agent_slug: 'agent:tavrin', elapsed_ms: 0, mcp_url: `stdio:${servers['server-everything'].join(' ')}`,
      result: 'Echo: hello from a page',
    });
    // Numbers from number fields.
    await page.type('section[data-tool="get-sum"] input[name="a"]', '2');
    await page.type('section[data-tool="get-sum"] input[name="b"]', '40');
    await page.click('section[data-tool="get-sum"] button');
    assert.match(JSON.parse(await shown(page, 'get-sum')).result, /\b42\b/);
    // A call the schema refuses never leaves the gateway: the 422 is shown.
    await page.click('section[data-tool="get-sum"] input[name="a"]');
    await page.evaluate(`document.querySelector('section[data-tool="get-sum"] input[name="a"]').value = ''`);
    await page.click('section[data-tool="get-sum"] button');
    await until(async () => (await shown(page, 'get-sum')).startsWith('invalid arguments'), 'the refusal');
    assert.equal(await shown(page, 'get-sum'), 'invalid arguments: /: required: "a" missing\n');

    await page.evaluate(`document.querySelector('section[data-tool="echo"]').scrollIntoView()`);
    const shot = await page.send('Page.captureScreenshot', { format: 'png', captureBeyondViewport: false });
    mkdirSync(SHOTS, { recursive: true });
    writeFileSync(path.join(SHOTS, 'docs-page.png'), Buffer.from(shot.data, 'base64'));
    // Nothing was refused by the page's policy, and nothing failed.
    // (The 422 is logged as a network entry: the answer the test asked for.)
    const complaints = page.events
      .filter((e) => e.method === 'Log.entryAdded' && e.params.entry.level === 'error' && e.params.entry.source !== 'network')
      .concat(page.events.filter((e) => e.method === 'Runtime.exceptionThrown'));
    assert.deepEqual(complaints, []);
    await page.close();
    await gateway.stop();
  });

  test('with an API token the page asks for it once, then calls with it', async () => {
    const tokenFile = path.join(scratch, 'token');
    writeFileSync(tokenFile, 'p4ge-T0ken\n');
    const gateway = await startForPage({ TAVRIN_API_TOKEN_FILE: tokenFile });
    const page = await openBrowser();
    await page.send('Page.navigate', { url: `${gateway.base}/docs` });
    await until(() => page.evaluate(`document.querySelector('#token input') !== null`), 'the token form');
    await page.type('#token input', 'p4ge-T0ken');
    await page.click('#token button');
    await until(() => page.evaluate('document.body.dataset.ready'), 'the tools');
    await page.type('section[data-tool="echo"] input[name="message"]', 'kept in memory');
    await page.click('section[data-tool="echo"] button');
    assert.equal(JSON.parse(await shown(page, 'echo')).result, 'Echo: kept in memory');
    assert.deepEqual(await page.evaluate('[document.cookie, localStorage.length, sessionStorage.length]'), ['', 0, 0]);
    await page.close();
    await gateway.stop();
  });
});
