// A stock MCP server on the official SDK, as small as the SDK's own
// examples: express, one transport per session, and two tools. "hundred_kb"
// answers one text item holding a JSON document of 100,000 bytes or more
// ({"data":"xxx..."}); "echo" hands its argument back. tools/list is the
// SDK's own.
//
// usage: node big_answer_server.mjs DEMO_DIR [--json]
// (DEMO_DIR is examples/homelab-mcp, whose node_modules hold the SDK; with
// --json every answer is a plain application/json body.)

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
const { isInitializeRequest } = await load('@modelcontextprotocol/sdk/types.js');

const HUNDRED_KB = 100000;

const transports = {};

function newServer() {
  const server = new McpServer({ name: 'big-answer', version: '1.0.0' });
  server.registerTool(
    'hundred_kb',
    { description: 'Answers a JSON document of 100 KB <data>.', inputSchema: {} },
    async () => ({ content: [{ type: 'text', text: JSON.stringify({ data: 'x'.repeat(HUNDRED_KB) }) }] }),
  );
  server.registerTool(
    'echo',
    { description: 'Hands its text back.', inputSchema: { text: z.string().describe('what to hand back') } },
    async ({ text }) => ({ content: [{ type: 'text', text }] }),
  );
  return server;
}

const app = express();
app.use(express.json());
app.post('/mcp', async (req, res) => {
  const sessionId = req.headers['mcp-session-id'];
  let transport;
  if (sessionId && transports[sessionId]) {
    transport = transports[sessionId];
  } else if (!sessionId && isInitializeRequest(req.body)) {
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: mode === '--json',
      onsessioninitialized: (id) => {
        transports[id] = transport;
      },
    });
    transport.onclose = () => {
      if (transport.sessionId) delete transports[transport.sessionId];
    };
    await newServer().connect(transport);
  } else {
    res.status(400).json({
      jsonrpc: '2.0',
      error: { code: -32000, message: 'Bad Request: No valid session ID provided' },
      id: null,
    });
    return;
  }
  await transport.handleRequest(req, res, req.body);
});

const listener = app.listen(0, '127.0.0.1', () => {
  console.log(`big-answer listening on http://127.0.0.1:${listener.address().port}/mcp`);
});
process.on('SIGTERM', () => {
  listener.closeAllConnections();
  listener.close(() => process.exit(0));
});
