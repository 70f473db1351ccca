// The official SDK's Streamable HTTP server in the four ways it is run:
// stateful (a session identifier, answers as event streams), json (a
// session, plain JSON answers), stateless (no session identifier, a
// transport per request) and stateless-json. Its tools: "echo" hands its
// "text" back, "hello" (no arguments) answers {"hello":"world"}, "pinged"
// pings the client on the call's own stream before it answers. Each request
// is logged on stdout as "request METHOD version=V session=S" so that a test
// can see the headers the client sent.
//
// usage: node modern_sdk_server.mjs DEMO_DIR MODE
// (DEMO_DIR is examples/homelab-mcp, whose node_modules hold the SDK.)

import { randomUUID } from 'node:crypto';
import { createRequire } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [demoDir, mode] = process.argv.slice(2);
const require = createRequire(path.resolve(demoDir, 'package.json'));
const load = (name) => import(pathToFileURL(require.resolve(name)).href);

const { default: express } = await load('express');
const z = await load('zod/v4');
const { McpServer } = await load('@modelcontextprotocol/sdk/server/mcp.js');
const { StreamableHTTPServerTransport } = await load('@modelcontextprotocol/sdk/server/streamableHttp.js');
const { EmptyResultSchema } = await load('@modelcontextprotocol/sdk/types.js');

const stateless = mode === 'stateless' || mode === 'stateless-json';
const enableJsonResponse = mode === 'json' || mode === 'stateless-json';

function newServer() {
  const server = new McpServer({ name: 'modern-sdk', version: '1.0.0' });
  server.registerTool(
    'echo',
    { description: 'Hands its text back.', inputSchema: { text: z.string() } },
    async ({ text }) => ({ content: [{ type: 'text', text }] }),
  );
  server.registerTool('hello', { description: 'Says hello.', inputSchema: {} }, async () => ({
    content: [{ type: 'text', text: JSON.stringify({ hello: 'world' }) }],
  }));
  server.registerTool('pinged', { description: 'Pings the client first.', inputSchema: {} }, async (_args, extra) => {
    await extra.sendRequest({ method: 'ping' }, EmptyResultSchema);
    return { content: [{ type: 'text', text: JSON.stringify({ pinged: true }) }] };
  });
  return server;
}

const transports = {};
const app = express();
app.use(express.json());
app.all('/mcp', async (req, res) => {
  console.log(
    `request ${req.method} version=${req.headers['mcp-protocol-version'] ?? '-'} session=${req.headers['mcp-session-id'] ?? '-'}`,
  );
  if (stateless) {
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse });
    const server = newServer();
    res.on('close', () => {
      transport.close();
      server.close();
    });
    await server.connect(transport);
    await transport.handleRequest(req, res, req.body);
    return;
  }
  const sessionId = req.headers['mcp-session-id'];
  let transport = sessionId ? transports[sessionId] : undefined;
  if (!transport && !sessionId && req.method === 'POST') {
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse,
      onsessioninitialized: (id) => {
        transports[id] = transport;
      },
    });
    transport.onclose = () => {
      if (transport.sessionId) delete transports[transport.sessionId];
    };
    await newServer().connect(transport);
  }
  if (!transport) {
    res.status(404).json({ jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null });
    return;
  }
  await transport.handleRequest(req, res, req.body);
});

const listener = app.listen(0, '127.0.0.1', () => {
  console.log(`modern-sdk listening on http://127.0.0.1:${listener.address().port}/mcp`);
});
process.on('SIGTERM', () => {
  listener.closeAllConnections();
  listener.close(() => process.exit(0));
});
