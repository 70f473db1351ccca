// The official SDK's 2.x server (createMcpHandler over node:http, or
// serveStdio), which speaks MCP 2026-07-28. MODE: strict (legacy: 'reject')
// or both (2025-era requests served too). Its tools: "echo" hands its
// "text" back (read-only), "hello" (no arguments) answers
// {"hello":"world"}, "region" hands back its arguments, three of them
// mirrored into headers by x-mcp-header, "roots" asks for the client's
// roots (input required) and hands back what it was given. Over HTTP each request is logged on
// stdout as "request METHOD version=V mcp-method=M mcp-name=N params=P"
// (P: the Mcp-Param-* headers), then "listening PORT" once it listens.
//
// usage: node modern_sdk2_server.mjs http|stdio strict|both

import http from 'node:http';
import { createMcpHandler, inputRequired, inputResponse, McpServer } from '@modelcontextprotocol/server';
import { serveStdio } from '@modelcontextprotocol/server/stdio';
import * as z from 'zod/v4';

const [carrier, mode] = process.argv.slice(2);

function newServer() {
  const server = new McpServer({ name: 'sdk2-modern', version: '2.6.0' });
  server.registerTool(
    'echo',
    {
      description: 'Hands its text back.',
      inputSchema: z.object({ text: z.string() }),
      annotations: { readOnlyHint: true },
    },
    async ({ text }) => ({ content: [{ type: 'text', text }] }),
  );
  server.registerTool('hello', { description: 'Says hello.', inputSchema: z.object({}) }, async () => ({
    content: [{ type: 'text', text: JSON.stringify({ hello: 'world' }) }],
  }));
  server.registerTool(
    'region',
    {
      description: 'Hands its arguments back.',
      inputSchema: z.object({
        region: z.string().meta({ 'x-mcp-header': 'Region' }),
        count: z.number().int().optional().meta({ 'x-mcp-header': 'Count' }),
        dry: z.boolean().optional().meta({ 'x-mcp-header': 'Dry' }),
        note: z.string().optional(),
      }),
    },
    async (args) => ({ content: [{ type: 'text', text: JSON.stringify(args) }] }),
  );
  server.registerTool('roots', { description: "Asks for the client's roots.", inputSchema: z.object({}) }, async (_args, ctx) => {
    const given = inputResponse(ctx.mcpReq.inputResponses, 'where');
    if (given.kind !== 'roots') {
      return inputRequired({ inputRequests: { where: { method: 'roots/list', params: {} } }, requestState: 'asked-once' });
    }
    return { content: [{ type: 'text', text: JSON.stringify({ roots: given.roots.map((r) => r.uri) }) }] };
  });
  return server;
}

if (carrier === 'stdio') {
  serveStdio(newServer, { legacy: mode === 'strict' ? 'reject' : 'serve' });
} else {
  const handler = createMcpHandler(newServer, { legacy: mode === 'strict' ? 'reject' : 'stateless' });
  const server = http.createServer(async (req, res) => {
    const params = Object.keys(req.headers)
      .filter((name) => name.startsWith('mcp-param-'))
      .map((name) => `${name}=${req.headers[name]}`)
      .join(',');
    console.log(
      `request ${req.method} version=${req.headers['mcp-protocol-version'] ?? '-'} mcp-method=${req.headers['mcp-method'] ?? '-'} mcp-name=${req.headers['mcp-name'] ?? '-'} params=${params || '-'}`,
    );
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const body = Buffer.concat(chunks);
    const request = new Request(`http://${req.headers.host}${req.url}`, {
      method: req.method,
      headers: req.headers,
      body: req.method === 'GET' || req.method === 'HEAD' ? undefined : body,
    });
    const answer = await handler.fetch(request);
    res.writeHead(answer.status, Object.fromEntries(answer.headers));
    if (answer.body) {
      for await (const chunk of answer.body) res.write(chunk);
    }
    res.end();
  });
  server.listen(0, '127.0.0.1', () => console.log(`listening ${server.address().port}`));
}
