// An MCP server in the form of the official SDK's session-management
// example: express, one transport per session, and a 400 "Bad Request: No
// valid session ID provided" for any request whose session it does not
// know. Its one tool, "count", answers how many times it has run in this
// process, so a test can tell whether a call ran twice.
//
// usage: node session_example_server.mjs DEMO_DIR PORT
// (DEMO_DIR is examples/homelab-mcp, whose node_modules hold the SDK.)

import { randomUUID } from 'node:crypto';
import { createRequire } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [demoDir, port] = process.argv.slice(2);
const require = createRequire(path.resolve(demoDir, 'package.json'));
const load = (name) => import(pathToFileURL(require.resolve(name)).href);

const { default: express } = await load('express');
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
