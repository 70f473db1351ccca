// `tavrin login` and `tavrin serve` with its credentials file, against the
// official MCP SDK's authorization server and bearer middleware
// (sdk_server.mjs). The browser is an HTTP client following the redirects:
// the SDK's demo provider signs the person in without a page.
//
// TAVRIN_BINARY names the gateway binary; this folder's node_modules must be
// installed (scripts/install-deps.sh test, or npm ci here).
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdtempSync, readdirSync, readFileSync, statSync, unlinkSync, watch, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { killAll, launch } from '../support/child_launch.mjs';
import { waitUntil } from '../support/child_wait.mjs';
import { listeningPorts } from '../support/listening_ports.mjs';

const BINARY = process.env.TAVRIN_BINARY ?? '';
const HERE = path.dirname(fileURLToPath(import.meta.url));
const WAIT_MS = 15000;

function setupProblem() {
  if (BINARY === '' || !existsSync(BINARY)) return 'TAVRIN_BINARY must name the tavrin binary';
  if (!existsSync(path.join(HERE, 'node_modules', '@modelcontextprotocol', 'sdk', 'package.json')))
    return `the SDK is missing from ${HERE}/node_modules: run npm ci there (scripts/install-deps.sh test)`;
  return undefined;
}
const problem = setupProblem();

const transcript = (c) => `--- ${c.name} stdout:\n${c.stdout}--- ${c.name} stderr:\n${c.stderr}---`;
const waitFor = (child, pick, what) => waitUntil(child, pick, what, WAIT_MS, { transcript });

after(killAll);

async function startSDK(env = {}) {
  const server = launch('sdk_server', process.execPath, [path.join(HERE, 'sdk_server.mjs')], env);
  const [, port] = await waitFor(server, (c) => /^listening (\d+)$/m.exec(c.stdout), 'the SDK server to listen');
  server.base = `http://127.0.0.1:${port}`;
  server.issuer = `${server.base}/`;
  server.mcpURL = `${server.base}/mcp`;
  return server;
}

async function stop(child) {
  if (child.exit === undefined) child.proc.kill('SIGTERM');
  return waitFor(child, (c) => c.exit, `${child.name} to exit`);
}

// A port nothing listens on now, for a redirect registered in advance.
function freePort() {
  return new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

const PROMPT = /^Open this address in a browser to sign in to (\S+):\n(\S+)\n/;

// Runs tavrin login, plays the browser, and gives what both saw.
async function signIn(server, env) {
  const login = launch('tavrin login', BINARY, ['login'], { TAVRIN_MCP_URL: server.mcpURL, ...env });
  const [, issuer, address] = await waitFor(login, (c) => PROMPT.exec(c.stdout), 'the address to open');
  const page = await fetch(address);
  const exit = await waitFor(login, (c) => c.exit, 'tavrin login to exit');
  return { login, issuer, address: new URL(address), page: { status: page.status, text: await page.text() }, exit };
}

async function grants(server) {
  return (await fetch(`${server.base}/test/grants`)).json();
}

function freshDir() {
  return mkdtempSync(path.join(os.tmpdir(), 'tavrin-login-'));
}

describe('tavrin login against the SDK authorization server', () => {
  test('dynamic registration: the address, the page, the file', async () => {
    if (problem) throw new Error(problem);
    const server = await startSDK();
    const file = path.join(freshDir(), 'credentials.json');
    const { login, issuer, address, page, exit } = await signIn(server, { TAVRIN_MCP_CREDENTIALS_FILE: file });
    assert.equal(exit.code, 0, transcript(login));
    assert.equal(issuer, server.issuer);
    const held = JSON.parse(readFileSync(file, 'utf8'));
    const entry = held[server.issuer];
    const p = address.searchParams;
    assert.equal(`${address.origin}${address.pathname}`, `${server.base}/authorize`);
    assert.deepEqual([...p.keys()], ['response_type', 'client_id', 'redirect_uri', 'state', 'code_challenge', 'code_challenge_method', 'resource', 'scope']);
    assert.equal(p.get('response_type'), 'code');
    assert.equal(p.get('client_id'), entry.registration.client_id);
    assert.match(p.get('redirect_uri'), /^http:\/\/127\.0\.0\.1:\d+\/callback$/);
    assert.equal(p.get('redirect_uri'), entry.registration.redirect_uri);
    assert.match(p.get('state'), /^[A-Za-z0-9_-]{43}$/);
    assert.match(p.get('code_challenge'), /^[A-Za-z0-9_-]{43}$/);
    assert.equal(p.get('code_challenge_method'), 'S256');
    assert.equal(p.get('resource'), server.mcpURL);
    assert.equal(p.get('scope'), 'mcp:tools');
    assert.deepEqual(page, { status: 200, text: `Signed in to ${server.issuer}. You may close this page.\n` });
    assert.equal(login.stdout, `Open this address in a browser to sign in to ${server.issuer}:\n${address.href}\nsigned in to ${server.issuer} scope="mcp:tools"\n`);
    assert.equal(login.stderr, '');

    assert.equal(statSync(file).mode & 0o777, 0o600);
    assert.deepEqual(Object.keys(held), [server.issuer]);
    assert.deepEqual(Object.keys(entry), ['access_token', 'expires_at', 'refresh_token', 'registration', 'resource', 'scope']);
    assert.deepEqual(Object.keys(entry.registration), ['client_id', 'redirect_uri']);
    assert.equal(entry.resource, server.mcpURL);
    assert.equal(entry.scope, 'mcp:tools');
    const life = entry.expires_at - Date.now() / 1000;
    assert.ok(life > 3500 && life <= 3600, `expires_at ${entry.expires_at}`);
    assert.deepEqual(await grants(server), [{ grant: 'authorization_code', client: 'registered', resource: server.mcpURL }]);
    for (const secret of [entry.access_token, entry.refresh_token]) assert.ok(!login.stdout.includes(secret));
    await stop(server);
  });

  test('a real browser: headless Chromium opens the printed address and lands on the page', async () => {
    if (problem) throw new Error(problem);
    const chromium = process.env.CHROMIUM ?? '';
    if (chromium === '' || !existsSync(chromium)) throw new Error('CHROMIUM must name the chromium binary');
    const server = await startSDK();
    const dir = freshDir();
    const file = path.join(dir, 'credentials.json');
    const login = launch('tavrin login', BINARY, ['login'], { TAVRIN_MCP_URL: server.mcpURL, TAVRIN_MCP_CREDENTIALS_FILE: file });
    const [, , address] = await waitFor(login, (c) => PROMPT.exec(c.stdout), 'the address to open');
    const browser = launch('chromium', chromium, ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
      `--user-data-dir=${path.join(dir, 'profile')}`, '--virtual-time-budget=10000', '--dump-dom', address]);
    const exit = await waitFor(login, (c) => c.exit, 'tavrin login to exit');
    assert.equal(exit.code, 0, transcript(login));
    await waitFor(browser, (c) => c.exit, 'chromium to exit');
    assert.match(browser.stdout, new RegExp(`<pre[^>]*>Signed in to ${server.issuer.replace(/[.]/g, '\\.')}\\. You may close this page\\.\n</pre>`), transcript(browser));
    assert.equal(login.stdout, `Open this address in a browser to sign in to ${server.issuer}:\n${address}\nsigned in to ${server.issuer} scope="mcp:tools"\n`);
    assert.deepEqual(await grants(server), [{ grant: 'authorization_code', client: 'registered', resource: server.mcpURL }]);
    assert.equal(JSON.parse(readFileSync(file, 'utf8'))[server.issuer].scope, 'mcp:tools');
    await stop(server);
  });

  test('a pre-registered confidential client, its secret posted', async () => {
    if (problem) throw new Error(problem);
    const port = await freePort();
    const redirect = `http://127.0.0.1:${port}/callback`;
    const server = await startSDK({ CLIENT_ID: 'tavrin-ops', CLIENT_SECRET: 's3cret-of-ops', REDIRECT_URI: redirect });
    const dir = freshDir();
    const secretFile = path.join(dir, 'secret');
    writeFileSync(secretFile, 's3cret-of-ops\n');
    const file = path.join(dir, 'credentials.json');
    const { login, address, page, exit } = await signIn(server, {
      TAVRIN_MCP_CREDENTIALS_FILE: file,
      TAVRIN_MCP_CLIENT_ID: 'tavrin-ops',
      TAVRIN_MCP_CLIENT_SECRET_FILE: secretFile,
      TAVRIN_LOGIN_LISTEN: `127.0.0.1:${port}`,
    });
    assert.equal(exit.code, 0, transcript(login));
    assert.equal(address.searchParams.get('client_id'), 'tavrin-ops');
    assert.equal(address.searchParams.get('redirect_uri'), redirect);
    assert.equal(page.status, 200);
    const entry = JSON.parse(readFileSync(file, 'utf8'))[server.issuer];
    assert.deepEqual(entry.registration, { client_id: 'tavrin-ops', client_secret: 's3cret-of-ops', redirect_uri: redirect });
    assert.deepEqual(await grants(server), [{ grant: 'authorization_code', client: 'preregistered', resource: server.mcpURL }]);
    assert.ok(!login.stdout.includes('s3cret-of-ops') && !login.stderr.includes('s3cret-of-ops'));
    await stop(server);
  });

  test('a credentials file other users may read is refused before anything is asked', async () => {
    if (problem) throw new Error(problem);
    const server = await startSDK();
    const file = path.join(freshDir(), 'credentials.json');
    writeFileSync(file, '{}\n');
    chmodSync(file, 0o644);
    const login = launch('tavrin login', BINARY, ['login'], { TAVRIN_MCP_URL: server.mcpURL, TAVRIN_MCP_CREDENTIALS_FILE: file });
    const exit = await waitFor(login, (c) => c.exit, 'tavrin login to exit');
    assert.equal(exit.code, 1);
    assert.equal(login.stderr, `tavrin login: ${file}: may be read by other users: chmod 600 ${file}\n`);
    assert.equal(login.stdout, '');
    assert.equal(readFileSync(file, 'utf8'), '{}\n');
    await stop(server);
  });
});

const STAMP = String.raw`\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}`;

// tavrin serve with the credentials file, and the port it answers /query on.
async function startServe(server, file, env = {}) {
  const gateway = launch('tavrin serve', BINARY, ['serve'], {
    TAVRIN_MCP_URL: server.mcpURL,
    TAVRIN_MCP_CREDENTIALS_FILE: file,
    TAVRIN_LISTEN: '127.0.0.1:0',
    ...env,
  });
  await waitFor(gateway, (c) => / INFO tavrin: gateway listening /.test(c.stderr), 'the "gateway listening" line');
  // Every loop listens on the same port; the admin listener on its own.
  const admin = env.TAVRIN_ADMIN_LISTEN ? Number(env.TAVRIN_ADMIN_LISTEN.split(':')[1]) : 0;
  for (const deadline = Date.now() + WAIT_MS; !gateway.port && Date.now() < deadline; ) {
    gateway.port = listeningPorts(gateway.proc.pid, '127.0.0.1').find((p) => p !== admin);
    if (!gateway.port) await new Promise((resolve) => setTimeout(resolve, 20));
  }
  if (!gateway.port) throw new Error(`tavrin serve listens on no port\n${transcript(gateway)}`);
  return gateway;
}

async function ask(gateway, body) {
  const res = await fetch(`http://127.0.0.1:${gateway.port}/query`, { method: 'POST', body: JSON.stringify(body) });
  assert.equal(res.status, 200);
  const envelope = await res.json();
  delete envelope.elapsed_ms;
  return envelope;
}

// Asks until pick passes for the answer (the exchanges are what move the
// gateway on: a renewal starts from one, a new sign-in is read by one), a
// short pause between two; gives that answer.
async function askUntil(gateway, body, pick, what) {
  let last;
  for (const deadline = Date.now() + WAIT_MS; Date.now() < deadline; ) {
    last = await ask(gateway, body);
    if (pick(last)) return last;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  throw new Error(`${what}: last answer ${JSON.stringify(last)}\n${transcript(gateway)}`);
}

function lines(child, pattern) {
  return child.stderr.split('\n').filter((l) => pattern.test(l));
}

describe('tavrin serve with the credentials file', () => {
  test('sends the token, renews it 60 s before its end with the rotated refresh token written back, survives its own restart', async () => {
    if (problem) throw new Error(problem);
    const server = await startSDK({ TOKEN_LIFE: '62' });
    const file = path.join(freshDir(), 'credentials.json');
    const { exit } = await signIn(server, { TAVRIN_MCP_CREDENTIALS_FILE: file });
    assert.equal(exit.code, 0);
    const first = JSON.parse(readFileSync(file, 'utf8'))[server.issuer];
    const ok = { agent_slug: 'agent:tavrin', mcp_url: server.mcpURL, result: 'signed in with scope mcp:tools' };

    const gateway = await startServe(server, file);
    assert.deepEqual(await ask(gateway, { tool: 'whoami' }), ok);
    // 2 s into its 62: the next exchange starts the renewal.
    const renewal = /INFO tavrin: mcp token obtained expires_in=62/;
    await askUntil(gateway, { tool: 'whoami' }, (a) => { assert.deepEqual(a, ok); return renewal.test(gateway.stderr); }, 'the renewal');
    const renewed = JSON.parse(readFileSync(file, 'utf8'))[server.issuer];
    assert.notEqual(renewed.refresh_token, first.refresh_token);
    assert.notEqual(renewed.access_token, first.access_token);
    assert.deepEqual(renewed.registration, first.registration);
    assert.equal(statSync(file).mode & 0o777, 0o600);
    assert.deepEqual(await ask(gateway, { tool: 'whoami' }), ok);
    const seen = await grants(server);
    assert.deepEqual(seen[0], { grant: 'authorization_code', client: 'registered', resource: server.mcpURL });
    assert.ok(seen.length >= 2 && seen.slice(1).every((g) => g.grant === 'refresh_token' && g.resource === server.mcpURL), JSON.stringify(seen));
    assert.deepEqual((await stop(gateway)).code, 0);

    // A new process takes the file as the last one left it.
    const again = await startServe(server, file);
    assert.deepEqual(await ask(again, { tool: 'whoami' }), ok);
    await stop(again);
    const held = JSON.parse(readFileSync(file, 'utf8'))[server.issuer];
    for (const child of [gateway, again]) {
      for (const secret of [first.access_token, first.refresh_token, held.access_token, held.refresh_token, first.registration.client_id])
        assert.ok(!child.stderr.includes(secret) && !child.stdout.includes(secret), `${child.name} wrote a secret`);
    }
    await stop(server);
  });

  test('a refused refresh token: calls fail, /readyz is not ready, one WARN; a new tavrin login is taken without a restart', async () => {
    if (problem) throw new Error(problem);
    const server = await startSDK();
    const file = path.join(freshDir(), 'credentials.json');
    assert.equal((await signIn(server, { TAVRIN_MCP_CREDENTIALS_FILE: file })).exit.code, 0);
    const adminPort = await freePort();
    const gateway = await startServe(server, file, { TAVRIN_ADMIN_LISTEN: `127.0.0.1:${adminPort}`, TAVRIN_READY_CACHE: '0' });
    const ok = { agent_slug: 'agent:tavrin', mcp_url: server.mcpURL, result: 'signed in with scope mcp:tools' };
    assert.deepEqual(await ask(gateway, { tool: 'whoami' }), ok);

    await fetch(`${server.base}/test/forget`, { method: 'POST' });
    const expired = { agent_slug: 'agent:tavrin', error: 'oauth: sign-in expired; run tavrin login' };
    assert.deepEqual(await ask(gateway, { tool: 'whoami' }), expired);
    assert.deepEqual(await ask(gateway, { tool: 'whoami' }), expired);
    const ready = await fetch(`http://127.0.0.1:${adminPort}/readyz`);
    assert.equal(ready.status, 503);
    assert.equal(await ready.text(), 'mcp ping: oauth: sign-in expired; run tavrin login\n');
    assert.deepEqual(lines(gateway, / WARN /), [
      `${lines(gateway, / WARN /)[0].slice(0, 19)} WARN tavrin: sign in again error="oauth: sign-in expired; run tavrin login"`,
    ]);
    assert.match(lines(gateway, / WARN /)[0], new RegExp(`^${STAMP} WARN`));
    assert.deepEqual(lines(gateway, /refresh token refused/).map((l) => l.slice(20)),
      ['ERROR tavrin: refresh token refused error="token request: unexpected HTTP status 400: invalid_grant"']);

    assert.equal((await signIn(server, { TAVRIN_MCP_CREDENTIALS_FILE: file })).exit.code, 0);
    assert.deepEqual(await askUntil(gateway, { tool: 'whoami' }, (a) => !a.error, 'the new sign-in to be taken'), ok);
    const readyAgain = await fetch(`http://127.0.0.1:${adminPort}/readyz`);
    assert.equal(readyAgain.status, 200);
    assert.equal(gateway.exit, undefined);
    await stop(gateway);
    await stop(server);
  });
});

async function startScripted(scripted) {
  const server = launch('scripted_server', process.execPath, [path.join(HERE, 'scripted_server.mjs')], { CASE: JSON.stringify(scripted) });
  const [, port] = await waitFor(server, (c) => /^listening (\d+)$/m.exec(c.stdout), 'the scripted server to listen');
  server.base = `http://127.0.0.1:${port}`;
  server.issuer = server.base;
  server.mcpURL = `${server.base}/mcp`;
  return server;
}

async function seen(server) {
  return (await fetch(`${server.base}/test/seen`)).json();
}

// Each case: what the servers say, and what tavrin login makes of it: its
// exit, its last line, the scope it asked for (undefined: no scope
// parameter; null: no address printed at all).
const loginCases = [
  { name: 'the metadata issuer is another', scripted: { metadataIssuer: 'http://127.0.0.1:1/other' },
    code: 1, err: (b) => `tavrin login: authorization server metadata: issuer is not "${b}"\n`, scope: null },
  { name: 'the resource is another', scripted: { resource: 'http://127.0.0.1:1/elsewhere' },
    code: 1, err: (b) => `tavrin login: protected resource metadata: resource "http://127.0.0.1:1/elsewhere" is not "${b}/mcp"\n`, scope: null },
  { name: 'no S256', scripted: { methods: ['plain'] },
    code: 1, err: (b) => `tavrin login: ${b} does not offer PKCE with S256 (code_challenge_methods_supported): tavrin cannot sign in there\n`, scope: null },
  { name: 'iss advertised and right', scripted: { issAdvertised: true, iss: 'right' }, code: 0, scope: undefined },
  { name: 'iss advertised and missing', scripted: { issAdvertised: true, iss: 'none' },
    code: 1, err: (b) => `tavrin login: the callback has no iss, which ${b} says it sends\n`, scope: undefined,
    page: (b) => ({ status: 400, text: `Sign-in failed: the callback has no iss, which ${b} says it sends\n` }) },
  { name: 'iss wrong', scripted: { issAdvertised: true, iss: 'http://127.0.0.1:1' },
    code: 1, err: (b) => `tavrin login: the callback's iss "http://127.0.0.1:1" is not "${b}"\n`, scope: undefined },
  { name: 'iss not advertised but sent', scripted: { iss: 'right' }, code: 0, scope: undefined },
  { name: 'iss differently normalised', scripted: { iss: 'renormalised' },
    code: 1, err: (b) => `tavrin login: the callback's iss "HTTP://${b.slice(7)}/" is not "${b}"\n`, scope: undefined },
  { name: 'scope from the challenge, offline_access offered', scripted: { challengeScope: 'files:read', resourceScopes: ['a', 'b'], asScopes: ['files:read', 'offline_access'] },
    code: 0, scope: 'files:read offline_access' },
  { name: 'scope from scopes_supported, offline_access not offered', scripted: { resourceScopes: ['a', 'b'], asScopes: ['a'] }, code: 0, scope: 'a b' },
  { name: 'no scope at all', scripted: {}, code: 0, scope: undefined },
];

describe('tavrin login against a scripted authorization server', () => {
  for (const c of loginCases) {
    test(c.name, async () => {
      if (problem) throw new Error(problem);
      const server = await startScripted(c.scripted);
      const file = path.join(freshDir(), 'credentials.json');
      const login = launch('tavrin login', BINARY, ['login'], { TAVRIN_MCP_URL: server.mcpURL, TAVRIN_MCP_CREDENTIALS_FILE: file });
      let page;
      if (c.scope !== null) {
        const [, , address] = await waitFor(login, (l) => PROMPT.exec(l.stdout), 'the address to open');
        const answer = await fetch(address);
        page = { status: answer.status, text: await answer.text() };
      }
      const exit = await waitFor(login, (l) => l.exit, 'tavrin login to exit');
      assert.equal(exit.code, c.code, transcript(login));
      const asked = (await seen(server)).authorize;
      if (c.scope === null) {
        assert.deepEqual(asked, []);
      } else {
        assert.equal(asked.length, 1);
        assert.equal(asked[0].scope, c.scope);
      }
      if (c.code === 0) {
        assert.equal(login.stderr, '');
        assert.match(login.stdout, new RegExp(`\\nsigned in to ${server.issuer.replace(/[.]/g, '\\.')} scope="${c.scope ?? ''}"\\n$`));
        assert.deepEqual(page, { status: 200, text: `Signed in to ${server.issuer}. You may close this page.\n` });
        const token = (await seen(server)).token[0];
        assert.deepEqual(Object.keys(token), ['grant_type', 'code', 'redirect_uri', 'code_verifier', 'client_id', 'resource']);
        assert.equal(token.code, 'the-code');
        assert.match(token.code_verifier, /^[A-Za-z0-9_-]{43}$/);
        assert.ok(!login.stdout.includes(token.code_verifier) && !login.stdout.includes('the-code'));
      } else {
        assert.equal(login.stderr, c.err(server.base));
        assert.ok(!existsSync(file), 'no file written');
        if (c.page) assert.deepEqual(page, c.page(server.base));
      }
      await stop(server);
    });
  }
});

describe('tavrin serve after the server changes its mind', () => {
  const cases = [
    { name: 'another authorization server', poke: '/test/move', error: (b) => `oauth: the server now uses ${b}/moved; run tavrin login` },
    { name: 'a step-up asked by 403 insufficient_scope', poke: '/test/stepup', error: () => 'oauth: the server asks for scope "admin"; run tavrin login' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      if (problem) throw new Error(problem);
      const server = await startScripted({});
      const file = path.join(freshDir(), 'credentials.json');
      assert.equal((await signIn(server, { TAVRIN_MCP_CREDENTIALS_FILE: file })).exit.code, 0);
      const gateway = await startServe(server, file);
      assert.deepEqual(await ask(gateway, { tool: 'whoami' }), { agent_slug: 'agent:tavrin', mcp_url: server.mcpURL, result: 'hello' });
      await fetch(`${server.base}${c.poke}`, { method: 'POST' });
      const failed = { agent_slug: 'agent:tavrin', error: c.error(server.base) };
      assert.deepEqual(await ask(gateway, { tool: 'whoami' }), failed);
      assert.deepEqual(await ask(gateway, { tool: 'whoami' }), failed);
      const calls = (await seen(server)).token.length;
      assert.equal(calls, 1, 'no token asked of anyone after the change');
      assert.equal(lines(gateway, / WARN tavrin: sign in again /).length, 1, transcript(gateway));
      assert.equal(gateway.exit, undefined);
      await stop(gateway);
      await stop(server);
    });
  }
});

// Runs tavrin login against a scripted server and plays the browser; the
// authorization server's page when it does not send the browser back.
async function scriptedSignIn(server, env) {
  const login = launch('tavrin login', BINARY, ['login'], { TAVRIN_MCP_URL: server.mcpURL, ...env });
  const [, issuer, address] = await waitFor(login, (c) => PROMPT.exec(c.stdout), 'the address to open');
  const answer = await fetch(address);
  const page = { status: answer.status, text: await answer.text() };
  const exit = await waitFor(login, (c) => c.exit, 'tavrin login to exit');
  return { login, issuer, address: new URL(address), page, exit };
}

async function clientDocument(env) {
  const printer = launch('tavrin login --client-metadata', BINARY, ['login', '--client-metadata'], env);
  const exit = await waitFor(printer, (c) => c.exit, 'tavrin login --client-metadata to exit');
  assert.equal(exit.code, 0, transcript(printer));
  assert.equal(printer.stderr, '');
  return printer.stdout;
}

const DOCUMENT_URL = 'https://ops.example.com/tavrin/client.json';
const documentText = (redirect) => `{"client_id":"${DOCUMENT_URL}","client_name":"tavrin","grant_types":["authorization_code","refresh_token"],`
  + `"redirect_uris":["${redirect}"],"response_types":["code"],"token_endpoint_auth_method":"none"}\n`;

describe('tavrin login with a client metadata document', () => {
  // fixed: TAVRIN_LOGIN_LISTEN names a port; client: what tavrin signs in
  // as ('document', 'registered' or the operator's id); the document is
  // hosted for each case.
  const cases = [
    { name: 'any port: the document lists the loopback redirect without one', scripted: { clientDocuments: true }, client: 'document' },
    { name: 'a fixed port: the document lists that redirect', scripted: { clientDocuments: true }, fixed: true, client: 'document' },
    { name: 'a server that takes no documents: dynamic registration', scripted: {}, client: 'registered' },
    { name: 'TAVRIN_MCP_CLIENT_ID comes first', scripted: { clientDocuments: true }, clientID: 'ops-client', client: 'ops-client' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      if (problem) throw new Error(problem);
      const server = await startScripted(c.scripted);
      const port = c.fixed ? await freePort() : 0;
      const env = { TAVRIN_MCP_CLIENT_METADATA_URL: DOCUMENT_URL };
      if (c.fixed) env.TAVRIN_LOGIN_LISTEN = `127.0.0.1:${port}`;
      const doc = await clientDocument(env);
      assert.equal(doc, documentText(c.fixed ? `http://127.0.0.1:${port}/callback` : 'http://127.0.0.1/callback'));
      await fetch(`${server.base}/test/client-document?at=${encodeURIComponent(DOCUMENT_URL)}`, { method: 'POST', body: doc });

      const file = path.join(freshDir(), 'credentials.json');
      if (c.clientID) env.TAVRIN_MCP_CLIENT_ID = c.clientID;
      const { login, address, page, exit } = await scriptedSignIn(server, { TAVRIN_MCP_CREDENTIALS_FILE: file, ...env });
      assert.equal(exit.code, 0, transcript(login));
      assert.equal(page.status, 200);
      const redirect = address.searchParams.get('redirect_uri');
      if (c.fixed) assert.equal(redirect, `http://127.0.0.1:${port}/callback`);
      const clientID = { document: DOCUMENT_URL, registered: 'scripted-client-1' }[c.client] ?? c.client;
      const asked = await seen(server);
      assert.equal(address.searchParams.get('client_id'), clientID);
      assert.equal(asked.register.length, c.client === 'registered' ? 1 : 0);
      assert.equal(asked.token[0].client_id, clientID);
      assert.deepEqual(JSON.parse(readFileSync(file, 'utf8'))[server.issuer].registration, { client_id: clientID, redirect_uri: redirect });
      await stop(server);
    });
  }

  test('the document without TAVRIN_MCP_CLIENT_METADATA_URL, with an address that is not one, or another argument, is refused', async () => {
    if (problem) throw new Error(problem);
    const document = ['login', '--client-metadata'];
    const refusals = [
      [document, {}, 'tavrin login: TAVRIN_MCP_CLIENT_METADATA_URL: needed by tavrin login --client-metadata\n'],
      [document, { TAVRIN_MCP_CLIENT_METADATA_URL: 'http://ops.example.com/client.json' },
        'tavrin login: TAVRIN_MCP_CLIENT_METADATA_URL=http://ops.example.com/client.json: want an https URL with a path, without fragment or user\n'],
      [document, { TAVRIN_MCP_CLIENT_METADATA_URL: 'https://ops.example.com/' },
        'tavrin login: TAVRIN_MCP_CLIENT_METADATA_URL=https://ops.example.com/: want an https URL with a path, without fragment or user\n'],
      [['login', '--client-metadata', 'x'], { TAVRIN_MCP_CLIENT_METADATA_URL: DOCUMENT_URL },
        'tavrin login: unknown argument: x (tavrin login takes only --client-metadata)\n'],
      [['login', '--metadata'], { TAVRIN_MCP_CLIENT_METADATA_URL: DOCUMENT_URL },
        'tavrin login: unknown argument: --metadata (tavrin login takes only --client-metadata)\n'],
    ];
    for (const [args, env, err] of refusals) {
      const printer = launch('tavrin login --client-metadata', BINARY, args, env);
      const exit = await waitFor(printer, (p) => p.exit, 'tavrin login --client-metadata to exit');
      assert.deepEqual({ code: exit.code, stdout: printer.stdout, stderr: printer.stderr }, { code: 1, stdout: '', stderr: err });
    }
  });
});

describe('tavrin login and serve with a 2025-03-26 server that publishes no resource metadata', () => {
  const wellKnownResource = ['GET /.well-known/oauth-protected-resource/mcp', 'GET /.well-known/oauth-protected-resource'];
  const cases = [
    { name: 'authorization server metadata at the server root', scripted: { noResourceMetadata: true, endpointPrefix: '/as' },
      discovery: [...wellKnownResource, 'GET /.well-known/oauth-authorization-server'], at: '/as' },
    { name: 'no metadata at all: the default endpoints', scripted: { noResourceMetadata: true, noServerMetadata: true },
      discovery: [...wellKnownResource, 'GET /.well-known/oauth-authorization-server', 'GET /.well-known/openid-configuration'], at: '' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      if (problem) throw new Error(problem);
      const server = await startScripted(c.scripted);
      const file = path.join(freshDir(), 'credentials.json');
      const { login, issuer, address, exit } = await scriptedSignIn(server, { TAVRIN_MCP_CREDENTIALS_FILE: file });
      assert.equal(exit.code, 0, transcript(login));
      assert.equal(issuer, server.base);
      assert.equal(`${address.origin}${address.pathname}`, `${server.base}${c.at}/authorize`);
      assert.equal(address.searchParams.get('code_challenge_method'), 'S256');
      assert.equal(address.searchParams.get('resource'), server.mcpURL);
      assert.match(login.stdout, new RegExp(`\\nsigned in to ${server.base.replace(/[.]/g, '\\.')} scope=""\\n$`));
      const signedIn = await seen(server);
      assert.deepEqual(signedIn.requests, ['POST /mcp', ...c.discovery, `POST ${c.at}/register`, `GET ${c.at}/authorize`, `POST ${c.at}/token`]);
      assert.deepEqual(Object.keys(JSON.parse(readFileSync(file, 'utf8'))), [server.base]);

      // serve renews with the refresh token after a refusal, finding the
      // token endpoint the same way.
      const gateway = await startServe(server, file);
      const ok = { agent_slug: 'agent:tavrin', mcp_url: server.mcpURL, result: 'hello' };
      assert.deepEqual(await ask(gateway, { tool: 'whoami' }), ok);
      await fetch(`${server.base}/test/revoke`, { method: 'POST' });
      assert.deepEqual(await ask(gateway, { tool: 'whoami' }), ok);
      const served = await seen(server);
      const refusal = served.requests.slice(signedIn.requests.length).indexOf(`POST ${c.at}/token`);
      assert.deepEqual(served.requests.slice(signedIn.requests.length).slice(refusal - c.discovery.length, refusal + 1),
        [...c.discovery, `POST ${c.at}/token`]);
      assert.deepEqual(served.token.map((t) => t.grant_type), ['authorization_code', 'refresh_token']);
      assert.equal(served.token[1].refresh_token, 'rt-1');
      await stop(gateway);
      await stop(server);
    });
  }
});

describe('a registration kept for the issuer serves the next login', () => {
  test('the same port and client again; a new port and registration when that port is taken', async () => {
    if (problem) throw new Error(problem);
    const server = await startScripted({});
    const file = path.join(freshDir(), 'credentials.json');
    const first = await scriptedSignIn(server, { TAVRIN_MCP_CREDENTIALS_FILE: file });
    assert.equal(first.exit.code, 0, transcript(first.login));
    const again = await scriptedSignIn(server, { TAVRIN_MCP_CREDENTIALS_FILE: file });
    assert.equal(again.exit.code, 0, transcript(again.login));
    const redirect = first.address.searchParams.get('redirect_uri');
    assert.equal(again.address.searchParams.get('redirect_uri'), redirect);
    assert.equal(again.address.searchParams.get('client_id'), 'scripted-client-1');
    assert.equal((await seen(server)).register.length, 1);

    const taken = net.createServer();
    await new Promise((resolve) => taken.listen(Number(new URL(redirect).port), '127.0.0.1', resolve));
    const moved = await scriptedSignIn(server, { TAVRIN_MCP_CREDENTIALS_FILE: file });
    taken.close();
    assert.equal(moved.exit.code, 0, transcript(moved.login));
    const newRedirect = moved.address.searchParams.get('redirect_uri');
    assert.notEqual(newRedirect, redirect);
    assert.equal(moved.address.searchParams.get('client_id'), 'scripted-client-2');
    const asked = await seen(server);
    assert.deepEqual(asked.register.map((r) => r.redirect_uris), [[redirect], [newRedirect]]);
    assert.deepEqual(JSON.parse(readFileSync(file, 'utf8'))[server.issuer].registration, { client_id: 'scripted-client-2', redirect_uri: newRedirect });
    await stop(server);
  });

  test('the SDK, which checks redirects exactly, takes the kept registration', async () => {
    if (problem) throw new Error(problem);
    const server = await startSDK();
    const file = path.join(freshDir(), 'credentials.json');
    const first = await signIn(server, { TAVRIN_MCP_CREDENTIALS_FILE: file });
    assert.equal(first.exit.code, 0, transcript(first.login));
    const again = await signIn(server, { TAVRIN_MCP_CREDENTIALS_FILE: file });
    assert.equal(again.exit.code, 0, transcript(again.login));
    assert.equal(again.page.status, 200);
    for (const name of ['client_id', 'redirect_uri'])
      assert.equal(again.address.searchParams.get(name), first.address.searchParams.get(name));
    assert.deepEqual(await grants(server), [
      { grant: 'authorization_code', client: 'registered', resource: server.mcpURL },
      { grant: 'authorization_code', client: 'registered', resource: server.mcpURL },
    ]);
    await stop(server);
  });
});

describe('the credentials file when tavrin is killed while it rotates the refresh token', () => {
  test('each kill, as the new file is being written, leaves one whole version, the last or a later one', async () => {
    if (problem) throw new Error(problem);
    // 61 s tokens: each is renewed, and its refresh token rotated and
    // written back, as soon as the renewal interval allows.
    const server = await startScripted({ tokenLife: 61 });
    const dir = freshDir();
    const file = path.join(dir, 'credentials.json');
    assert.equal((await scriptedSignIn(server, { TAVRIN_MCP_CREDENTIALS_FILE: file })).exit.code, 0);
    let held = 1;
    let midWrite = 0;
    for (let round = 0; round < 8; round++) {
      const gateway = await startServe(server, file);
      // Killed the moment the temporary file of the next write appears.
      const watcher = watch(dir, (event, name) => {
        if (name?.startsWith('credentials.json.')) gateway.proc.kill('SIGKILL');
      });
      // Asked without a pause: every exchange may start a renewal.
      for (const deadline = Date.now() + WAIT_MS; gateway.exit === undefined && Date.now() < deadline; ) {
        await fetch(`http://127.0.0.1:${gateway.port}/query`, { method: 'POST', body: '{"tool":"whoami"}' }).catch(() => {});
      }
      watcher.close();
      assert.equal(gateway.exit?.signal, 'SIGKILL', `no write seen\n${transcript(gateway)}`);
      const issued = (await seen(server)).token.length;
      const entry = JSON.parse(readFileSync(file, 'utf8'))[server.base];
      const n = Number(/^at-(\d+)$/.exec(entry.access_token)?.[1]);
      assert.equal(entry.refresh_token, `rt-${n}`, 'the tokens of one version');
      assert.ok(n >= held && n <= issued, `version ${n}: held ${held}, issued ${issued}`);
      assert.equal(statSync(file).mode & 0o777, 0o600);
      // A temporary file left behind: the kill came before the rename.
      for (const left of readdirSync(dir).filter((f) => f.startsWith('credentials.json.'))) {
        midWrite++;
        unlinkSync(path.join(dir, left));
      }
      held = n;
    }
    process.stdout.write(`# ${midWrite} of 8 kills came before the rename\n`);
    await stop(server);
  });
});
