// The real tavrin binary in front of MCP servers that it starts itself and
// speaks to over their stdin and stdout: three published servers from npm
// (pinned by this folder's package-lock.json) and a scripted fake for what
// they do rarely. Every test also checks that no server process is left.
//
// TAVRIN_BINARY names the gateway binary, STDIO_DIR this folder (with its
// node_modules installed by scripts/install-deps.sh test), HOMELAB_MCP_DIR the
// demo server's folder.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { accessSync, constants, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { once } from 'node:events';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { waitUntil } from '../support/child_wait.mjs';
import { listeningPorts } from '../support/listening_ports.mjs';

const BINARY = process.env.TAVRIN_BINARY ?? '';
const DIR = process.env.STDIO_DIR ?? '';
const DEMO = path.join(process.env.HOMELAB_MCP_DIR ?? '', 'server.js');
const NODE = process.execPath;
const SERVERS = path.join(DIR, 'node_modules', '@modelcontextprotocol');
const FAKE = path.join(DIR, 'fake_stdio_server.mjs');
const STAMP = String.raw`\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}`;
const WAIT_MS = 20000;

const INITIALIZE =
  '{"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"tavrin","version":"2.0"},"protocolVersion":"2024-11-05"}}';
const INITIALIZED = '{"jsonrpc":"2.0","method":"notifications/initialized","params":{}}';

function setupProblem() {
  if (BINARY === '') return 'TAVRIN_BINARY is not set: it must name the tavrin binary';
  try {
    accessSync(BINARY, constants.X_OK);
  } catch {
    return `TAVRIN_BINARY=${BINARY} is not an executable file: build the tavrin target first`;
  }
  if (!existsSync(DEMO)) return `no server.js in HOMELAB_MCP_DIR=${process.env.HOMELAB_MCP_DIR}`;
  for (const pkg of ['server-memory', 'server-everything', 'server-filesystem']) {
    if (!existsSync(path.join(SERVERS, pkg, 'package.json'))) {
      return `@modelcontextprotocol/${pkg} is missing from ${DIR}/node_modules: run scripts/install-deps.sh test (or npm ci in tests/stdio)`;
    }
  }
  return undefined;
}
const problem = setupProblem();

const scratch = mkdtempSync(path.join(tmpdir(), 'tavrin-stdio-'));
after(() => rmSync(scratch, { recursive: true, force: true }));
let scratchCount = 0;
const scratchFile = (name) => path.join(scratch, `${scratchCount++}-${name}`);

const running = new Set();
process.on('exit', () => {
  for (const child of running) child.proc.kill('SIGKILL');
});

function launch(env) {
  const proc = spawn(BINARY, ['serve'], { env: { PATH: process.env.PATH, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
  const child = { proc, stderr: '', exit: undefined, listeners: new Set() };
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

const waitFor = (child, pick, what, ms = WAIT_MS) => waitUntil(child, pick, what, ms, { name: 'tavrin' });

const line = (child, re) => waitFor(child, (c) => re.exec(c.stderr), String(re));
const exited = (child, ms) => waitFor(child, (c) => c.exit, 'tavrin to exit', ms);

async function until(done, what, ms = WAIT_MS) {
  const end = Date.now() + ms;
  while (!done()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const listeningPort = (pid) => listeningPorts(pid, '127.0.0.1');

// A process is left when /proc still shows it, other than as a zombie
// waiting for whoever inherited it.
function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

// The cgroup v2 directory this process runs in, when it may make cgroups
// under it (as the gateway it starts may); undefined otherwise.
function writableCgroup() {
  const own = /^0::(\/.*)$/m.exec(readFileSync('/proc/self/cgroup', 'utf8'))?.[1];
  if (own === undefined) return undefined;
  for (const mount of readFileSync('/proc/self/mountinfo', 'utf8').split('\n')) {
    const [left, right] = mount.split(' - ');
    if (right?.split(' ')[0] !== 'cgroup2') continue;
    const [, , , root, mountPoint] = left.split(' ');
    if (root !== '/' && !own.startsWith(root)) continue;
    const below = root === '/' ? own : own.slice(root.length);
    const dir = below === '/' ? mountPoint : mountPoint + below;
    try {
      accessSync(path.join(dir, 'cgroup.procs'), constants.W_OK);
      return dir;
    } catch {
      return undefined;
    }
  }
  return undefined;
}

const quoted = (word) => `'${word.replaceAll("'", `'\\''`)}'`;
const commandOf = (words) => words.map(quoted).join(' ');
const escapeRE = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
// An attribute value as log lines write it: bare unless it holds a space,
// "=", a quote or a control byte.
const attr = (value) => (/[\s="\x00-\x1f]/.test(value) || value === '' ? JSON.stringify(value) : value);

// Starts the gateway over the command's server and waits until it listens;
// gateway.serverPID is the pid the connected line names.
async function startGateway(words, env = {}) {
  if (problem !== undefined) throw new Error(problem);
  const command = commandOf(words);
  const gateway = launch({ TAVRIN_MCP_COMMAND: command, TAVRIN_LISTEN: '127.0.0.1:0', ...env });
  gateway.command = command;
  gateway.mcpURL = `stdio:${command}`;
  const [, pid] = await line(gateway, new RegExp(`^${STAMP} INFO tavrin: mcp connected command=${escapeRE(attr(command))} pid=(\\d+)$`, 'm'));
  gateway.serverPID = Number(pid);
  await line(gateway, new RegExp(`^${STAMP} INFO tavrin: gateway listening addr=127\\.0\\.0\\.1:0 mcp=${escapeRE(attr(gateway.mcpURL))} loops=[1-9][0-9]* from=(affinity|cgroup|TAVRIN_LOOPS)$`, 'm'));
  await until(() => listeningPort(gateway.proc.pid).length > 0, 'the gateway to listen');
  gateway.port = listeningPort(gateway.proc.pid)[0];
  if (env.TAVRIN_ADMIN_LISTEN !== undefined) {
    // Two listeners: the query port is the one without /metrics.
    await until(() => new Set(listeningPort(gateway.proc.pid)).size > 1, 'the admin listener');
    for (const port of new Set(listeningPort(gateway.proc.pid))) {
      if ((await fetch(`http://127.0.0.1:${port}/metrics`)).status === 404) gateway.port = port;
    }
  }
  return gateway;
}

// SIGTERM, exit 0, and no server left.
async function stopGateway(gateway, ms = WAIT_MS) {
  gateway.proc.kill('SIGTERM');
  const exit = await exited(gateway, ms);
  assert.deepEqual(exit, { code: 0, signal: null }, gateway.stderr);
  assert.equal(alive(gateway.serverPID), false, `server ${gateway.serverPID} left behind`);
  return exit;
}

async function raw(gateway, body) {
  const res = await fetch(`http://127.0.0.1:${gateway.port}/query`, { method: 'POST', body: JSON.stringify(body) });
  assert.equal(res.status, 200);
  return (await res.text()).replace(/"elapsed_ms":\d+/, '"elapsed_ms":0');
}

// The exact envelopes, elapsed_ms set to 0.
const success = (gateway, resultJSON) => `{"agent_slug":"agent:tavrin","elapsed_ms":0,"mcp_url":${JSON.stringify(gateway.mcpURL)},"result":${resultJSON}}\n`;
const toolError = (gateway, resultJSON) =>
  `{"agent_slug":"agent:tavrin","elapsed_ms":0,"is_error":true,"mcp_url":${JSON.stringify(gateway.mcpURL)},"result":${resultJSON}}\n`;
const failure = (error) => `{"agent_slug":"agent:tavrin","elapsed_ms":0,"error":${JSON.stringify(error)}}\n`;

// The reopen counter's sample, from the admin listener: which port is which
// is not known, and only the admin one has /metrics.
async function reopens(gateway) {
  await until(() => new Set(listeningPort(gateway.proc.pid)).size > 1, 'the admin listener');
  for (const port of new Set(listeningPort(gateway.proc.pid))) {
    const res = await fetch(`http://127.0.0.1:${port}/metrics`);
    const text = await res.text();
    if (res.status === 200) return text.split('\n').find((l) => l.startsWith('tavrin_mcp_session_reopens_total'));
  }
  return undefined;
}

const fake = (...flags) => [NODE, FAKE, ...flags];
const logged = (file) => (existsSync(file) ? readFileSync(file, 'utf8') : '');

describe('published stdio servers from npm', { concurrency: true, timeout: 120000 }, () => {
  test('server-memory: an entity created is read back', async () => {
    const gateway = await startGateway([NODE, path.join(SERVERS, 'server-memory/dist/index.js')], { MEMORY_FILE_PATH: scratchFile('memory.jsonl') });
    try {
      const created = await raw(gateway, {
        tool: 'create_entities',
        args: { entities: [{ name: 'caddy', entityType: 'service', observations: ['reverse proxy'] }] },
      });
      assert.match(created, /^\{"agent_slug":"agent:tavrin","elapsed_ms":0,"mcp_url":.*"result":/);
      assert.equal(
        await raw(gateway, { tool: 'read_graph', args: {} }),
        success(gateway, '{"entities":[{"entityType":"service","name":"caddy","observations":["reverse proxy"]}],"relations":[]}'),
      );
    } finally {
      await stopGateway(gateway);
    }
  });

  test('server-everything: 300 concurrent echoes each get their own value; get-sum; an unknown tool', async () => {
    const gateway = await startGateway([NODE, path.join(SERVERS, 'server-everything/dist/index.js'), 'stdio']);
    try {
      const values = Array.from({ length: 300 }, (_, i) => `value ${i} ${'#'.repeat(i % 17)}`);
      const answers = await Promise.all(values.map((v) => raw(gateway, { tool: 'echo', args: { message: v } })));
      answers.forEach((a, i) => assert.equal(a, success(gateway, JSON.stringify(`Echo: ${values[i]}`))));
      assert.equal(await raw(gateway, { tool: 'get-sum', args: { a: 19, b: 23 } }), success(gateway, '"The sum of 19 and 23 is 42."'));
      assert.equal(await raw(gateway, { tool: 'no-such-tool', args: {} }), toolError(gateway, '"MCP error -32602: Tool no-such-tool not found"'));
    } finally {
      await stopGateway(gateway);
    }
  });

  test('server-filesystem: a 3 MB file is read whole', async () => {
    const root = mkdtempSync(path.join(scratch, 'files-'));
    const file = path.join(root, 'big.txt');
    const contents = Array.from({ length: 60000 }, (_, i) => `line ${String(i).padStart(6, '0')} ${'abcdefghij'.repeat(4)}`).join('\n');
    assert.ok(contents.length > 3_000_000);
    writeFileSync(file, contents);
    const gateway = await startGateway([NODE, path.join(SERVERS, 'server-filesystem/dist/index.js'), root]);
    try {
      const answer = await raw(gateway, { tool: 'read_text_file', args: { path: file } });
      assert.equal(answer, success(gateway, JSON.stringify(contents)));
    } finally {
      await stopGateway(gateway);
    }
  });
});

describe('server-filesystem started without directories: its roots are TAVRIN_MCP_ROOTS', { timeout: 120000 }, () => {
  test('it asks for the roots at start, is given the configured ones, and serves within them', async () => {
    const root = mkdtempSync(path.join(scratch, 'rooted-'));
    writeFileSync(path.join(root, 'note.txt'), 'in the root');
    const gateway = await startGateway([NODE, path.join(SERVERS, 'server-filesystem/dist/index.js')], {
      TAVRIN_MCP_ROOTS: `file://${root}`,
    });
    try {
      await line(gateway, /INFO tavrin: mcp stderr line="Updated allowed directories from MCP roots: 1 valid directories"/);
      assert.equal(await raw(gateway, { tool: 'list_allowed_directories', args: {} }), success(gateway, JSON.stringify(`Allowed directories:\n${root}`)));
      assert.equal(await raw(gateway, { tool: 'read_text_file', args: { path: path.join(root, 'note.txt') } }), success(gateway, '"in the root"'));
    } finally {
      await stopGateway(gateway);
    }
  });
});

describe('questions for server-memory, routed by a routes file', { concurrency: true, timeout: 120000 }, () => {
  const MEMORY = () => [NODE, path.join(SERVERS, 'server-memory/dist/index.js')];
  // Gitea is written with a capital: it is looked for lower-cased and sent as written.
  const graphFile = () => {
    const file = scratchFile('memory.jsonl');
    writeFileSync(
      file,
      [
        { type: 'entity', name: 'Gitea', entityType: 'service', observations: ['git forge behind caddy'] },
        { type: 'entity', name: 'caddy', entityType: 'service', observations: ['reverse proxy'] },
        { type: 'relation', from: 'caddy', to: 'Gitea', relationType: 'proxies' },
      ]
        .map((item) => JSON.stringify(item))
        .join('\n') + '\n',
    );
    return file;
  };
  const gitea = '{"entityType":"service","name":"Gitea","observations":["git forge behind caddy"]}';
  const caddy = '{"entityType":"service","name":"caddy","observations":["reverse proxy"]}';
  const proxies = '{"from":"caddy","relationType":"proxies","to":"Gitea"}';

  test('deploy/routes.server-memory.json: entities from read_graph, and three questions answered by the right tools', async () => {
    const routes = path.join(DIR, '..', '..', 'deploy', 'routes.server-memory.json');
    const gateway = await startGateway(MEMORY(), { MEMORY_FILE_PATH: graphFile(), TAVRIN_ROUTES_FILE: routes });
    try {
      assert.match(gateway.stderr, new RegExp(`^${STAMP} INFO tavrin: routes: entities taken file=${escapeRE(attr(routes))} in="entity list 1" tool=read_graph names=2$`, 'm'));
      assert.doesNotMatch(gateway.stderr, /WARN/);
      const asked = [
        ['What is Gitea?', { tool: 'open_nodes', args: { names: ['Gitea'] } }, `{"entities":[${gitea}],"relations":[${proxies}]}`],
        ['Anything on caddy?', { tool: 'search_nodes', args: { query: 'caddy' } }, `{"entities":[${gitea},${caddy}],"relations":[${proxies}]}`],
        ['Reverse proxy', { tool: 'search_nodes', args: { query: 'reverse proxy' } }, `{"entities":[${caddy}],"relations":[${proxies}]}`],
      ];
      for (const [question, call, result] of asked) {
        assert.equal(await raw(gateway, { query: question }), success(gateway, result), question);
        assert.equal(await raw(gateway, call), success(gateway, result), JSON.stringify(call));
      }
      assert.equal(await raw(gateway, { query: 'What is a bridge?' }), failure('no entity found in query: what is a bridge?'));
      assert.match(await raw(gateway, { query: 'help' }), /^\{"agent_slug":"agent:tavrin","elapsed_ms":0,"mcp_url":.*"result":\{"tools":\[.*"name":"open_nodes".*\]\}\}\n$/);
    } finally {
      await stopGateway(gateway);
    }
  });

  test('a rule never chosen and a tool the server does not list are logged; the gateway serves', async () => {
    const routes = scratchFile('routes.json');
    writeFileSync(
      routes,
      JSON.stringify({
        entities: [{ prefix: 'service:', names: ['caddy'] }],
        rules: [
          { phrases: ['depend on'], tool: 'get_blast_radius', args: { entity_id: '{entity}' }, needs_entity: true },
          { phrases: ['what does caddy depend on'], tool: 'read_graph' },
          { tool: 'read_graph' },
        ],
      }),
    );
    const gateway = await startGateway(MEMORY(), { MEMORY_FILE_PATH: graphFile(), TAVRIN_ROUTES_FILE: routes });
    try {
      const warned = gateway.stderr.split('\n').filter((l) => l.includes(' WARN '));
      assert.deepEqual(
        warned.map((l) => l.slice(20)),
        [
          `WARN tavrin: routes file=${attr(routes)} warning=${attr('rule 2 is never chosen: "what does caddy depend on" holds "depend on" of rule 1')}`,
          `WARN tavrin: routes: tool not listed file=${attr(routes)} in="rule 1" tool=get_blast_radius`,
        ],
      );
      assert.equal(await raw(gateway, { query: 'What does caddy depend on?' }), toolError(gateway, '"MCP error -32602: Tool get_blast_radius not found"'));
      assert.equal(await raw(gateway, { query: 'hello' }), success(gateway, `{"entities":[${gitea},${caddy}],"relations":[${proxies}]}`));
    } finally {
      await stopGateway(gateway);
    }
  });

  test('entities that cannot be taken stop the start-up, before listening, and the server with it', async () => {
    const routes = scratchFile('routes.json');
    writeFileSync(routes, JSON.stringify({ entities: [{ from: { tool: 'read_graph', path: 'nodes[*].name' } }], rules: [{ tool: 'read_graph' }] }));
    if (problem !== undefined) throw new Error(problem);
    const gateway = launch({ TAVRIN_MCP_COMMAND: commandOf(MEMORY()), TAVRIN_LISTEN: '127.0.0.1:0', MEMORY_FILE_PATH: graphFile(), TAVRIN_ROUTES_FILE: routes });
    const [, pid] = await line(gateway, /INFO tavrin: mcp connected command=.* pid=(\d+)$/m);
    const exit = await exited(gateway);
    assert.deepEqual(exit, { code: 1, signal: null }, gateway.stderr);
    assert.match(
      gateway.stderr,
      new RegExp(`^${STAMP} ERROR tavrin: routes file=${escapeRE(attr(routes))} error=${escapeRE(attr('entity list 1: read_graph: path "nodes[*].name": no member "nodes"'))}$`, 'm'),
    );
    assert.doesNotMatch(gateway.stderr, /gateway listening/);
    assert.equal(alive(Number(pid)), false, `server ${pid} left behind`);
  });
});

test('the demo server answers the same over stdio as over HTTP', async () => {
  const stdio = await startGateway([NODE, DEMO, '--stdio']);
  const demo = spawn(NODE, [DEMO, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    const url = await new Promise((resolve, reject) => {
      let out = '';
      demo.stdout.setEncoding('utf8');
      demo.stdout.on('data', (chunk) => {
        out += chunk;
        const m = /listening on (http:\S+)/.exec(out);
        if (m) resolve(m[1]);
      });
      demo.on('exit', () => reject(new Error(`the demo server ended: ${out}`)));
    });
    const overHTTP = launch({ TAVRIN_MCP_URL: url, TAVRIN_LISTEN: '127.0.0.1:0' });
    await until(() => listeningPort(overHTTP.proc.pid).length > 0, 'the gateway over HTTP to listen');
    overHTTP.port = listeningPort(overHTTP.proc.pid)[0];
    try {
      for (const body of [
        { query: 'What does caddy depend on?' },
        { query: 'what is the status of gitea' },
        { tool: 'get_entity', args: { slug_or_id: 'host:hl-nas-01' } },
        { tool: 'get_entity', args: { slug_or_id: 'service:nowhere' } },
      ]) {
        const viaHTTP = (await raw(overHTTP, body)).replace(`"mcp_url":${JSON.stringify(url)}`, '"mcp_url":"-"');
        const viaStdio = (await raw(stdio, body)).replace(`"mcp_url":${JSON.stringify(stdio.mcpURL)}`, '"mcp_url":"-"');
        assert.equal(viaStdio, viaHTTP);
      }
    } finally {
      overHTTP.proc.kill('SIGTERM');
      await exited(overHTTP);
    }
  } finally {
    demo.kill('SIGTERM');
    await stopGateway(stdio);
  }
});

describe('a scripted stdio server', { concurrency: true, timeout: 120000 }, () => {
  test('the handshake and a call go out one message per line, answered exactly', async () => {
    const log = scratchFile('lines');
    const gateway = await startGateway(fake(), { FAKE_STDIO_LOG: log });
    try {
      assert.equal(await raw(gateway, { tool: 'echo', args: { b: [1, 2], a: 'x' } }), success(gateway, '{"a":"x","b":[1,2]}'));
      assert.equal(
        logged(log),
        `${INITIALIZE}\n${INITIALIZED}\n{"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"a":"x","b":[1,2]},"name":"echo"}}\n`,
      );
    } finally {
      await stopGateway(gateway);
    }
    assert.equal(logged(log).endsWith('\n<end of input>\n'), true, 'stdin closed at shutdown');
    assert.match(gateway.stderr, new RegExp(`INFO tavrin: mcp server stopped pid=${gateway.serverPID} status="exit status 0"`));
  });

  test('secret values in the command are passed to the server but shown as xxxxx in mcp_url and every line', async () => {
    const argsFile = scratchFile('args');
    const words = [...fake(), '--api-key=sk-live-123', '--auth-token', 'tok-456', '--region', 'eu'];
    const command = commandOf(words);
    const shownWords = words.map(quoted);
    shownWords[shownWords.length - 5] = '--api-key=xxxxx';
    shownWords[shownWords.length - 3] = 'xxxxx';
    const shownCommand = shownWords.join(' ');
    const gateway = launch({ TAVRIN_MCP_COMMAND: command, TAVRIN_LISTEN: '127.0.0.1:0', FAKE_STDIO_ARGS: argsFile });
    gateway.mcpURL = `stdio:${shownCommand}`;
    try {
      const [, pid] = await line(gateway, new RegExp(`^${STAMP} INFO tavrin: mcp connected command=${escapeRE(attr(shownCommand))} pid=(\\d+)$`, 'm'));
      gateway.serverPID = Number(pid);
      await line(gateway, new RegExp(`^${STAMP} INFO tavrin: gateway listening addr=127\\.0\\.0\\.1:0 mcp=${escapeRE(attr(gateway.mcpURL))} `, 'm'));
      await until(() => listeningPort(gateway.proc.pid).length > 0, 'the gateway to listen');
      gateway.port = listeningPort(gateway.proc.pid)[0];
      assert.equal(await raw(gateway, { tool: 'echo', args: {} }), success(gateway, '{}'));
      assert.deepEqual(JSON.parse(readFileSync(argsFile, 'utf8')), words.slice(2));
      assert.equal(gateway.stderr.includes('sk-live-123') || gateway.stderr.includes('tok-456'), false, gateway.stderr);
    } finally {
      await stopGateway(gateway);
    }
  });

  test('junk on stdout is skipped and logged once per line; the answer after it stands', async () => {
    const gateway = await startGateway(fake());
    try {
      assert.equal(await raw(gateway, { tool: 'junk', args: {} }), success(gateway, '{"after":"junk"}'));
      await line(gateway, /mcp stdout skipped line=x{1024}\n/);
      const skipped = gateway.stderr.split('\n').filter((l) => l.includes('tavrin: mcp stdout skipped'));
      assert.deepEqual(
        skipped.map((l) => l.slice(20)),
        [
          'INFO tavrin: mcp stdout skipped line="not json at all"',
          'INFO tavrin: mcp stdout skipped line=[1,2,3]',
          'INFO tavrin: mcp stdout skipped line="{\\"jsonrpc\\":\\"2.0\\"}"',
          `INFO tavrin: mcp stdout skipped line=${'x'.repeat(1024)}`,
        ],
      );
    } finally {
      await stopGateway(gateway);
    }
  });

  test('answers that come newest first reach their own calls', async () => {
    const gateway = await startGateway(fake());
    try {
      const answers = await Promise.all([1, 2, 3, 4].map((k) => raw(gateway, { tool: 'gather', args: { n: 4, k } })));
      answers.forEach((a, i) => assert.equal(a, success(gateway, `{"k":${i + 1},"n":4}`)));
    } finally {
      await stopGateway(gateway);
    }
  });

  test('the server asking for a ping gets an empty result, for anything else -32601', async () => {
    const gateway = await startGateway(fake());
    try {
      assert.equal(
        await raw(gateway, { tool: 'ask', args: {} }),
        success(
          gateway,
          JSON.stringify(['got {"jsonrpc":"2.0","id":"s0","result":{}}', 'got {"jsonrpc":"2.0","id":1001,"error":{"code":-32601,"message":"Method not found"}}']),
        ),
      );
    } finally {
      await stopGateway(gateway);
    }
  });

  test('stderr lines are logged, cut to 1 KiB', async () => {
    const gateway = await startGateway(fake());
    try {
      assert.equal(await raw(gateway, { tool: 'stderr', args: {} }), success(gateway, '"logged"'));
      await line(gateway, /mcp stderr line="tab\\there"/);
      const lines = gateway.stderr.split('\n').filter((l) => l.includes('tavrin: mcp stderr'));
      assert.deepEqual(
        lines.map((l) => l.slice(20)),
        ['INFO tavrin: mcp stderr line="first line from the server"', `INFO tavrin: mcp stderr line=${'y'.repeat(1024)}`, 'INFO tavrin: mcp stderr line="tab\\there"'],
      );
    } finally {
      await stopGateway(gateway);
    }
  });

  test('an answer longer than 16 MiB fails its call at once, whether its id comes first or last', async () => {
    const gateway = await startGateway(fake());
    try {
      for (const idLast of [false, true]) {
        assert.equal(await raw(gateway, { tool: 'big', args: { bytes: 17 << 20, idLast } }), failure('mcp server: answer longer than 16777216 bytes'));
      }
      // Just under the bound is read whole.
      const fits = await raw(gateway, { tool: 'big', args: { bytes: (16 << 20) - 200 } });
      assert.equal(fits.length, (16 << 20) - 200 + success(gateway, '""').length);
      assert.equal(await raw(gateway, { tool: 'echo', args: { still: 'working' } }), success(gateway, '{"still":"working"}'));
    } finally {
      await stopGateway(gateway);
    }
    assert.match(gateway.stderr, /ERROR tavrin: mcp stdout line too long bytes=17825\d\d\d line=/);
  });

  test('a server that dies mid-call fails that call and every later one; nothing is left', async () => {
    const grandchild = scratchFile('grandchild');
    const gateway = await startGateway(fake('--grandchild', grandchild));
    const sleeper = Number(readFileSync(grandchild, 'utf8'));
    assert.equal(alive(sleeper), true);
    try {
      const [dying, waiting] = await Promise.all([raw(gateway, { tool: 'exit', args: { code: 3 } }), raw(gateway, { tool: 'gather', args: { n: 2 } })]);
      assert.equal(dying, failure('mcp server exited: exit status 3'));
      assert.equal(waiting, failure('mcp server exited: exit status 3'));
      assert.equal(await raw(gateway, { tool: 'echo', args: {} }), failure('mcp server exited: exit status 3'));
      await until(() => !alive(gateway.serverPID) && !alive(sleeper), 'the server and its child to be gone');
      assert.match(gateway.stderr, new RegExp(`ERROR tavrin: mcp server exited pid=${gateway.serverPID} status="exit status 3"`));
    } finally {
      await stopGateway(gateway);
    }
  });

  test('with TAVRIN_FAILURE_STATUS=http the call the server died in is 502, a call with no server to go to 503', async () => {
    const gateway = await startGateway(fake(), { TAVRIN_FAILURE_STATUS: 'http' });
    const ask = async (body) => {
      const res = await fetch(`http://127.0.0.1:${gateway.port}/query`, { method: 'POST', body: JSON.stringify(body) });
      return [res.status, (await res.text()).replace(/"elapsed_ms":\d+/, '"elapsed_ms":0')];
    };
    try {
      assert.deepEqual(await ask({ tool: 'exit', args: { code: 3 } }), [502, failure('mcp server exited: exit status 3')]);
      await until(() => !alive(gateway.serverPID), 'the server to be gone');
      assert.deepEqual(await ask({ tool: 'echo', args: {} }), [503, failure('mcp server exited: exit status 3')]);
    } finally {
      await stopGateway(gateway);
    }
  });

  test('with TAVRIN_REOPEN_SESSION=1 a dead server is started again with a new handshake, calls in flight never re-sent', async () => {
    const log = scratchFile('lines');
    const gateway = await startGateway(fake(), { TAVRIN_REOPEN_SESSION: '1', FAKE_STDIO_LOG: log, TAVRIN_ADMIN_LISTEN: '127.0.0.1:0' });
    const first = gateway.serverPID;
    try {
      assert.equal(await reopens(gateway), 'tavrin_mcp_session_reopens_total 0');
      assert.equal(await raw(gateway, { tool: 'exit', args: { signal: 'SIGKILL' } }), failure('mcp server exited: signal 9'));
      // Calls that arrive while it restarts wait for the new session.
      const later = await Promise.all([1, 2, 3].map((k) => raw(gateway, { tool: 'echo', args: { k } })));
      later.forEach((a, i) => assert.equal(a, success(gateway, `{"k":${i + 1}}`)));
      const [, second] = await line(gateway, new RegExp(`INFO tavrin: mcp session reopened command=${escapeRE(attr(gateway.command))} pid=(\\d+)`));
      assert.notEqual(Number(second), first);
      assert.equal(alive(first), false);
      gateway.serverPID = Number(second);
      const lines = logged(log).split('\n');
      assert.equal(lines.filter((l) => l.includes('"name":"exit"')).length, 1, 'the call in flight is not sent again');
      assert.equal(lines.filter((l) => l.includes('"method":"initialize"')).length, 2);
      // With the admin listener on, the tools are listed once at start.
      assert.equal(lines[2], '{"id":3,"jsonrpc":"2.0","method":"tools/list","params":{}}');
      assert.equal(lines[3], '{"id":4,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"signal":"SIGKILL"},"name":"exit"}}');
      assert.match(lines[4], /^\{"id":\d+,"jsonrpc":"2\.0","method":"initialize",/);
      assert.match(lines[5], /^\{"jsonrpc":"2\.0","method":"notifications\/initialized","params":\{\}\}$/);
      assert.equal(await reopens(gateway), 'tavrin_mcp_session_reopens_total 1');
    } finally {
      await stopGateway(gateway);
    }
  });

  test('a server that fails to start again fails the waiting calls; the next call tries once more', async () => {
    const marker = scratchFile('started');
    // The shell-free command cannot say "start once"; a wrapper script can.
    const script = scratchFile('once.sh');
    writeFileSync(script, `#!/bin/sh\nif [ -e '${marker}' ]; then exit 7; fi\ntouch '${marker}'\nexec '${NODE}' '${FAKE}'\n`, { mode: 0o755 });
    const gateway = await startGateway([script], { TAVRIN_REOPEN_SESSION: '1' });
    try {
      assert.equal(await raw(gateway, { tool: 'exit', args: { code: 1 } }), failure('mcp server exited: exit status 1'));
      assert.equal(await raw(gateway, { tool: 'echo', args: {} }), failure('reopen session: initialize: mcp server exited: exit status 7'));
    } finally {
      await stopGateway(gateway);
    }
  });

  test('a server that stops reading makes calls wait their 30 s, and the loops go on serving', async () => {
    const gateway = await startGateway(fake());
    try {
      assert.equal(await raw(gateway, { tool: 'deaf', args: {} }), success(gateway, '"no longer reading"'));
      const started = Date.now();
      const big = 'q'.repeat(200_000);
      const waiting = Promise.all([1, 2, 3].map((k) => raw(gateway, { tool: 'echo', args: { k, big } })));
      // The pipe is full; the gateway still answers at once.
      await new Promise((r) => setTimeout(r, 500));
      const health = await fetch(`http://127.0.0.1:${gateway.port}/healthz`);
      assert.equal(await health.text(), 'ok');
      assert.ok(Date.now() - started < 5000);
      for (const a of await waiting) assert.equal(a, failure('mcp server: no answer within 30s'));
      assert.ok(Date.now() - started >= 29000);
    } finally {
      await stopGateway(gateway);
    }
  });

  test('TAVRIN_CALL_TIMEOUT bounds a call the server holds, and the server is told it was cancelled', async () => {
    const log = scratchFile('lines');
    const gateway = await startGateway(fake(), { TAVRIN_CALL_TIMEOUT: '1', FAKE_STDIO_LOG: log });
    try {
      // Held until a second gather call comes, which none does.
      assert.equal(await raw(gateway, { tool: 'gather', args: { n: 2 } }), failure('mcp server: no answer within 1s'));
      const call = '{"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"n":2},"name":"gather"}}';
      const cancelled = '{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"timeout","requestId":3}}';
      await until(() => logged(log).split('\n').length > 4, 'the line after the call');
      assert.deepEqual(logged(log).split('\n').slice(2, 5), [call, cancelled, '']);
    } finally {
      await stopGateway(gateway);
    }
  });

  test('a caller that hangs up mid-call has the call cancelled at the server, whose late answer is dropped', async () => {
    const log = scratchFile('lines');
    const gateway = await startGateway(fake(), { FAKE_STDIO_LOG: log });
    try {
      const body = JSON.stringify({ tool: 'gather', args: { n: 2 } });
      const caller = connect(gateway.port, '127.0.0.1');
      await once(caller, 'connect');
      caller.write(`POST /query HTTP/1.1\r\nHost: x\r\nContent-Length: ${body.length}\r\n\r\n${body}`);
      const call = '{"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"n":2},"name":"gather"}}';
      await until(() => logged(log).includes(call), 'the call at the server');
      caller.destroy();
      const cancelled = '{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"caller_left","requestId":3}}';
      await until(() => logged(log).split('\n').length > 4, 'the line after the call');
      assert.deepEqual(logged(log).split('\n').slice(2, 5), [call, cancelled, '']);
      // The second gather releases both: the first's answer comes late and is dropped.
      assert.equal(await raw(gateway, { tool: 'gather', args: { n: 2, k: 2 } }), success(gateway, '{"k":2,"n":2}'));
    } finally {
      await stopGateway(gateway);
    }
  });

  test('a server that floods pings and reads nothing is read no further than its write queue allows, and is given up after 30 s', async () => {
    const gateway = await startGateway(fake(), { TAVRIN_REOPEN_SESSION: '1' });
    const first = gateway.serverPID;
    try {
      assert.equal(await raw(gateway, { tool: 'flood', args: { idBytes: 65536 } }), success(gateway, '"flooding"'));
      const [, queued] = await waitFor(gateway, (c) => new RegExp(`ERROR tavrin: mcp server not reading pid=${first} queued=(\\d+)\n`).exec(c.stderr), 'the flooding server to be given up', 60000);
      // The bound (16 MiB), and at most one message and one read past it.
      assert.ok(Number(queued) > 16 << 20 && Number(queued) <= (32 << 20) + (1 << 20), queued);
      await line(gateway, new RegExp(`ERROR tavrin: mcp server exited pid=${first} status="signal 9"`));
      const [, second] = await line(gateway, new RegExp(`INFO tavrin: mcp session reopened command=${escapeRE(attr(gateway.command))} pid=(\\d+)`));
      gateway.serverPID = Number(second);
      assert.equal(await raw(gateway, { tool: 'echo', args: { k: 1 } }), success(gateway, '{"k":1}'));
      assert.equal(alive(first), false);
    } finally {
      await stopGateway(gateway);
    }
  });

  test('a server that closes its stdout and runs on fails the waiting calls at once, is stopped in order and started again', async () => {
    const log = scratchFile('lines');
    const gateway = await startGateway(fake(), { TAVRIN_REOPEN_SESSION: '1', FAKE_STDIO_LOG: log });
    const first = gateway.serverPID;
    try {
      const waiting = raw(gateway, { tool: 'gather', args: { n: 2 } });
      await until(() => logged(log).includes('"name":"gather"'), 'the gather call to reach the server');
      const muted = raw(gateway, { tool: 'mute', args: {} });
      assert.deepEqual(await Promise.all([waiting, muted]), [failure('mcp server closed its output'), failure('mcp server closed its output')]);
      await line(gateway, new RegExp(`ERROR tavrin: mcp server closed its output pid=${first}\n`));
      // Its stdin closed first: it ends by itself.
      await line(gateway, new RegExp(`ERROR tavrin: mcp server exited pid=${first} status="exit status 0"`));
      const [, second] = await line(gateway, new RegExp(`INFO tavrin: mcp session reopened command=${escapeRE(attr(gateway.command))} pid=(\\d+)`));
      gateway.serverPID = Number(second);
      assert.equal(await raw(gateway, { tool: 'echo', args: { k: 2 } }), success(gateway, '{"k":2}'));
      const lines = logged(log).split('\n');
      assert.equal(lines.indexOf('<end of input>'), lines.findIndex((l) => l.includes('"name":"mute"')) + 1);
    } finally {
      await stopGateway(gateway);
    }
  });

  test('stderr is logged 1,000 lines at once, then 100 a second; how many were dropped is logged once, when the dropping is over', async () => {
    const gateway = await startGateway(fake());
    const lines = 5000;
    try {
      assert.equal(await raw(gateway, { tool: 'noise', args: { lines } }), success(gateway, '"noisy"'));
    } finally {
      await stopGateway(gateway);
    }
    const shown = [...gateway.stderr.matchAll(/INFO tavrin: mcp stderr line="noise (\d+)"\n/g)].map((m) => Number(m[1]));
    const dropped = [...gateway.stderr.matchAll(/INFO tavrin: mcp stderr dropped lines=(\d+)\n/g)].map((m) => Number(m[1]));
    assert.deepEqual(shown.slice(0, 1000), Array.from({ length: 1000 }, (_, i) => i));
    assert.equal(dropped.length, 1, gateway.stderr.slice(-500));
    assert.equal(shown.length + dropped.reduce((a, b) => a + b, 0), lines);
  });

  test('a daemon the server started goes with it when tavrin can give it a cgroup; otherwise it escapes', async () => {
    const file = scratchFile('daemon');
    const gateway = await startGateway(fake('--daemon', file));
    const daemon = Number(readFileSync(file, 'utf8'));
    assert.equal(alive(daemon), true);
    await stopGateway(gateway);
    const cgroup = writableCgroup();
    if (cgroup !== undefined) {
      await until(() => !alive(daemon), 'the daemon to be killed with its server');
      assert.deepEqual(
        readdirSync(cgroup).filter((name) => name.startsWith(`tavrin-mcp-${gateway.proc.pid}-`)),
        [],
        'the server cgroup removed',
      );
    } else {
      // As README says: without a cgroup of its own, a server that daemonises escapes.
      assert.equal(alive(daemon), true);
      process.kill(daemon, 'SIGKILL');
    }
  });

  test('a server that ignores its stdin closing gets SIGTERM after 5 s', async () => {
    const gateway = await startGateway(fake('--ignore-stdin-close'));
    const started = Date.now();
    await stopGateway(gateway);
    assert.ok(Date.now() - started >= 5000);
    assert.match(gateway.stderr, /INFO tavrin: mcp server stopped pid=\d+ status="signal 15"/);
  });

  test('one that ignores SIGTERM too gets SIGKILL 5 s later', async () => {
    const gateway = await startGateway(fake('--ignore-stdin-close', '--ignore-sigterm'));
    const started = Date.now();
    await stopGateway(gateway);
    assert.ok(Date.now() - started >= 10000);
    assert.match(gateway.stderr, /INFO tavrin: mcp stderr line="SIGTERM ignored"/);
    assert.match(gateway.stderr, /INFO tavrin: mcp server stopped pid=\d+ status="signal 9"/);
  });

  test('tavrin killed outright takes its server with it', async () => {
    const gateway = await startGateway(fake('--ignore-stdin-close', '--ignore-sigterm'));
    gateway.proc.kill('SIGKILL');
    await exited(gateway);
    await until(() => !alive(gateway.serverPID), 'the server to die with the gateway');
  });

  test('/readyz pings the server', async () => {
    const log = scratchFile('lines');
    const gateway = await startGateway(fake(), { FAKE_STDIO_LOG: log, TAVRIN_ADMIN_LISTEN: '127.0.0.1:0' });
    try {
      await until(() => new Set(listeningPort(gateway.proc.pid)).size > 1, 'the admin listener');
      // Which port is which is not known: the query port has no /readyz.
      const statuses = [];
      for (const port of new Set(listeningPort(gateway.proc.pid))) {
        statuses.push((await fetch(`http://127.0.0.1:${port}/readyz`)).status);
      }
      assert.deepEqual(statuses.sort(), [200, 404]);
      // Id 3 was the start-up's tool listing.
      assert.match(logged(log), /^\{"id":4,"jsonrpc":"2\.0","method":"ping","params":\{\}\}$/m);
    } finally {
      await stopGateway(gateway);
    }
  });
});

describe('start-up', { concurrency: true, timeout: 60000 }, () => {
  const table = [
    {
      name: 'a program not in PATH',
      env: { TAVRIN_MCP_COMMAND: 'no-such-mcp-server --stdio' },
      error: 'mcp connect url="stdio:no-such-mcp-server --stdio" error="start mcp server: no-such-mcp-server: no such file or directory"',
    },
    {
      name: 'a server that exits before its handshake',
      env: { TAVRIN_MCP_COMMAND: commandOf(fake('--exit-at-start', '4')) },
      error: `mcp connect url=${JSON.stringify(`stdio:${commandOf(fake('--exit-at-start', '4'))}`)} error="initialize: mcp server exited: exit status 4"`,
    },
  ];
  for (const { name, env, error } of table) {
    test(`${name} stops start-up with exit 1`, async () => {
      if (problem !== undefined) throw new Error(problem);
      const gateway = launch({ TAVRIN_LISTEN: '127.0.0.1:0', ...env });
      const exit = await exited(gateway);
      assert.deepEqual(exit, { code: 1, signal: null }, gateway.stderr);
      const errors = gateway.stderr.split('\n').filter((l) => l.includes(' ERROR '));
      assert.equal(errors.at(-1)?.slice(20), `ERROR tavrin: ${error}`, gateway.stderr);
    });
  }
});
