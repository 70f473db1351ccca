#!/usr/bin/env node
// homelab-mcp: an MCP server over Streamable HTTP that answers questions about
// an in-memory homelab model. One McpServer and one transport per session.

import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { parseArgs } from 'node:util';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';
import { RequestLedger } from './model.js';
import { registerTools } from './tools.js';

const USAGE = 'usage: node server.js [--host HOST] [--port PORT] [--path PATH] [--json]\n       node server.js --stdio\n';
const MAX_BODY_BYTES = 4 * 1024 * 1024;
const { version } = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8'));

// Flags win over the environment, the environment over the defaults.
function readOptions(argv, env) {
  const { values } = parseArgs({
    args: argv,
    options: {
      host: { type: 'string' },
      port: { type: 'string' },
      path: { type: 'string' },
      json: { type: 'boolean' },
      stdio: { type: 'boolean' },
      help: { type: 'boolean', short: 'h' },
    },
  });
  if (values.help) {
    process.stdout.write(USAGE);
    process.exit(0);
  }
  const rawPort = values.port ?? env.HOMELAB_MCP_PORT ?? '8090';
  const port = Number(rawPort);
  if (!/^\d+$/.test(rawPort) || port > 65535) throw new Error(`bad port: ${JSON.stringify(rawPort)}`);
  const path = values.path ?? env.HOMELAB_MCP_PATH ?? '/mcp';
  return {
    host: values.host ?? env.HOMELAB_MCP_HOST ?? '127.0.0.1',
    port,
    path: path.startsWith('/') ? path : `/${path}`,
    json: values.json ?? env.HOMELAB_MCP_JSON === '1',
    stdio: values.stdio ?? false,
  };
}

function writeJSON(res, status, value, headers = {}) {
  res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
  res.end(JSON.stringify(value));
}

// Same shape as the transport's own error answers.
function writeRPCError(res, status, code, message, headers) {
  writeJSON(res, status, { jsonrpc: '2.0', error: { code, message }, id: null }, headers);
}

function log(message) {
  process.stderr.write(`homelab-mcp: ${message}\n`);
}

// Resolves to the body text, or to undefined once it grows past the limit.
function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY_BYTES) {
        req.removeAllListeners('data');
        req.resume();
        resolve(undefined);
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function initializes(body) {
  return Array.isArray(body) ? body.some(isInitializeRequest) : isInitializeRequest(body);
}

class SessionRouter {
  constructor(options) {
    this.options = options;
    this.sessions = new Map(); // session id -> transport
    this.ledger = new RequestLedger();
  }

  async openSession() {
    const server = new McpServer({ name: 'homelab-mcp', version });
    registerTools(server, { ledger: this.ledger });
    const transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: this.options.json,
      onsessioninitialized: (id) => this.sessions.set(id, transport),
    });
    transport.onclose = () => {
      if (transport.sessionId !== undefined) this.sessions.delete(transport.sessionId);
    };
    transport.onerror = (error) => log(error.message);
    await server.connect(transport);
    return { server, transport };
  }

  async handle(req, res) {
    const url = new URL(req.url ?? '/', 'http://localhost');
    if (url.pathname !== this.options.path) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('404 page not found\n');
      return;
    }
    const sessionID = req.headers['mcp-session-id'];
    const known = sessionID === undefined ? undefined : this.sessions.get(sessionID);

    if (req.method !== 'POST') {
      if (known) return known.handleRequest(req, res);
      if (req.method !== 'GET' && req.method !== 'DELETE') {
        return writeRPCError(res, 405, -32000, 'Method not allowed.', { Allow: 'GET, POST, DELETE' });
      }
      return this.rejectSession(res, sessionID);
    }

    const text = await readBody(req);
    if (text === undefined) {
      return writeRPCError(res, 413, -32000, `Payload too large: body exceeds ${MAX_BODY_BYTES} bytes`, {
        Connection: 'close',
      });
    }
    let body;
    try {
      body = JSON.parse(text);
    } catch {
      return writeRPCError(res, 400, -32700, 'Parse error');
    }

    if (known) return known.handleRequest(req, res, body);
    if (!initializes(body)) return this.rejectSession(res, sessionID);

    // A stale session header on an initialize request starts a fresh session.
    const { server, transport } = await this.openSession();
    await transport.handleRequest(req, res, body);
    if (transport.sessionId === undefined) await server.close();
  }

  // The transport answers these the same way for a session it does not own.
  rejectSession(res, sessionID) {
    if (sessionID === undefined) {
      return writeRPCError(res, 400, -32000, 'Bad Request: Mcp-Session-Id header is required');
    }
    return writeRPCError(res, 404, -32001, 'Session not found');
  }

  async closeSessions() {
    await Promise.allSettled([...this.sessions.values()].map((t) => t.close()));
  }
}

// One session over stdin and stdout, for a client that starts the server
// itself; it ends when its input does.
async function serveStdio() {
  const server = new McpServer({ name: 'homelab-mcp', version });
  registerTools(server, { ledger: new RequestLedger() });
  const transport = new StdioServerTransport();
  transport.onerror = (error) => log(error.message);
  process.stdin.on('end', () => server.close().then(() => process.exit(0)));
  await server.connect(transport);
  log('serving one session on stdin and stdout');
}

function main() {
  let options;
  try {
    options = readOptions(process.argv.slice(2), process.env);
  } catch (error) {
    process.stderr.write(`homelab-mcp: ${error.message}\n${USAGE}`);
    process.exit(2);
  }
  if (options.stdio) {
    serveStdio().catch((error) => {
      log(`stdio: ${error.stack ?? error}`);
      process.exit(1);
    });
    return;
  }
  const router = new SessionRouter(options);
  const httpServer = http.createServer((req, res) => {
    router.handle(req, res).catch((error) => {
      log(`request failed: ${error.stack ?? error}`);
      if (!res.headersSent) writeRPCError(res, 500, -32603, 'Internal error');
      else res.destroy();
    });
  });

  httpServer.on('error', (error) => {
    log(`listen on ${options.host}:${options.port}: ${error.message}`);
    process.exit(1);
  });
  httpServer.listen(options.port, options.host, () => {
    const { port } = httpServer.address();
    const host = options.host.includes(':') ? `[${options.host}]` : options.host;
    process.stdout.write(`homelab-mcp listening on http://${host}:${port}${options.path}\n`);
  });

  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    await router.closeSessions();
    httpServer.close(() => process.exit(0));
    httpServer.closeAllConnections();
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

main();
