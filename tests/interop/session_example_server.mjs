// An MCP server in the form of the official SDK's session-management
// example: express, one transport per session, and a 400 "Bad Request: No
// valid session ID provided" for any request whose session it does not
// know. Its tools: "count" answers how many times it has run in this
// process, so a test can tell whether a call ran twice; "hundred_kb"
// answers one text item holding the JSON document {"data":"xxx..."} with
// 100,000 x, as a stock server answers a large result; "echo" hands its
// "text" back. tools/list is the SDK's own.
//
// usage: node session_example_server.mjs DEMO_DIR PORT [--json]
// (DEMO_DIR is examples/homelab-mcp, whose node_modules hold the SDK; with
// --json every answer is a plain application/json body.)

import { randomUUID } from 'node:crypto';
import { createRequire } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [demoDir, port, mode] = process.argv.slice(2);
const require = createRequire(path.resolve(demoDir, 'package.json'));
const load = (name) => import(pathToFileURL(require.resolve(name)).href);

const { default: express } = await load('express');
const z = await load('zod/v4');
const { McpServer } = await load('@modelcontextprotocol/sdk/server/mcp.js');
const { StreamableHTTPServerTransport } = await load('@modelcontextprotocol/sdk/server/streamableHttp.js');
const { isInitializeRequest } = await load('@modelcontextprotocol/sdk/types.js');

let runs = 0;
const transports = {};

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
    const server = new McpServer({ name: 'session-example', version: '1.0.0' });
    server.tool('count', async () => {
      runs += 1;
      return { content: [{ type: 'text', text: JSON.stringify({ runs }) }] };
    });
    server.registerTool(
      'hundred_kb',
      { description: 'Answers a JSON document of 100 KB <data>.', inputSchema: {} },
      async () => ({ content: [{ type: 'text', text: JSON.stringify({ data: 'x'.repeat(100000) }) }] }),
    );
    server.registerTool(
      'echo',
      { description: 'Hands its text back.', inputSchema: { text: z.string().describe('what to hand back') } },
      async ({ text }) => ({ content: [{ type: 'text', text }] }),
    );
    await server.connect(transport);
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

const listener = app.listen(Number(port), '127.0.0.1', () => {
  console.log(`session-example listening on http://127.0.0.1:${listener.address().port}/mcp`);
});
process.on('SIGTERM', () => {
  listener.closeAllConnections();
  listener.close(() => process.exit(0));
});
