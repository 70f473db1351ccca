// A counting MCP server for the soak: answers the handshake, then every
// "tools/call" after a random 0-20 ms delay with an event stream whose one
// text item echoes the call's params as JSON; a call to the tool "fail" gets
// an rpc error naming its arguments instead; "tools/list" gets TOOL_LIST
// after the same delay. GET /stats gives the counters.
//
// Usage: node fake_mcp.mjs  (listens on 127.0.0.1, a kernel-chosen port, and
// prints "fake-mcp listening on PORT")

import http from 'node:http';

const SESSION = 'sess-soak-0123456789abcdef';
const TOOL_LIST = { tools: [{ inputSchema: { type: 'object' }, name: 'echo' }] };

const stats = {
  initialize: 0,
  initialized: 0,
  toolsCall: 0,
  toolsList: 0,
  byName: {},
  duplicateIDs: 0,
  badRequests: 0,
  wrongSession: 0,
  inFlight: 0,
  peakInFlight: 0,
  connections: 0,
  openConnections: 0,
  peakConnections: 0,
};

// JSON-RPC ids the gateway used, one byte each: a second call with an id
// already seen is a duplicated delivery.
let seenIDs = new Uint8Array(1 << 20);

function noteID(id) {
  if (!Number.isSafeInteger(id) || id < 0) return;
  while (id >= seenIDs.length) {
    const grown = new Uint8Array(seenIDs.length * 2);
    grown.set(seenIDs);
    seenIDs = grown;
  }
  if (seenIDs[id]) stats.duplicateIDs++;
  seenIDs[id] = 1;
}

function eventStream(res, message, headers = {}) {
  const body = `event: message\ndata: ${JSON.stringify(message)}\n\n`;
  // Half the answers are chunked, half carry a length.
  if (Math.random() < 0.5) headers['Content-Length'] = Buffer.byteLength(body);
  res.writeHead(200, { 'Content-Type': 'text/event-stream', ...headers });
  res.end(body);
}

// Answers a request after the delay, counting it in flight meanwhile.
function answerLater(msg, res, message) {
  noteID(msg.id);
  stats.inFlight++;
  stats.peakInFlight = Math.max(stats.peakInFlight, stats.inFlight);
  setTimeout(() => {
    stats.inFlight--;
    eventStream(res, message());
  }, Math.floor(Math.random() * 21));
}

function answerToolCall(msg, res) {
  stats.toolsCall++;
  const name = msg.params?.name;
  stats.byName[name] = (stats.byName[name] ?? 0) + 1;
  answerLater(msg, res, () => {
    if (name === 'fail') {
      const message = `tool failed: ${JSON.stringify(msg.params.arguments)}`;
      return { error: { code: -32000, message }, id: msg.id, jsonrpc: '2.0' };
    }
    return {
      id: msg.id,
      jsonrpc: '2.0',
      result: { content: [{ text: JSON.stringify(msg.params), type: 'text' }] },
    };
  });
}

function answerToolList(msg, res) {
  stats.toolsList++;
  answerLater(msg, res, () => ({ id: msg.id, jsonrpc: '2.0', result: TOOL_LIST }));
}

function answer(req, res, raw) {
  if (req.method === 'GET' && req.url === '/stats') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(stats));
    return;
  }
  let msg;
  try {
    msg = JSON.parse(raw);
  } catch {
    msg = undefined;
  }
  if (req.method !== 'POST' || req.url !== '/mcp' || typeof msg !== 'object' || msg === null) {
    stats.badRequests++;
    res.writeHead(400).end();
    return;
  }
  if (msg.method === 'initialize') {
    stats.initialize++;
    eventStream(
      res,
      {
        id: msg.id,
        jsonrpc: '2.0',
        result: {
          capabilities: { tools: {} },
          protocolVersion: '2024-11-05',
          serverInfo: { name: 'soak-fake', version: '1' },
        },
      },
      { 'Mcp-Session-Id': SESSION },
    );
    return;
  }
  if (req.headers['mcp-session-id'] !== SESSION) stats.wrongSession++;
  if (msg.method === 'notifications/initialized') {
    stats.initialized++;
    res.writeHead(202).end();
    return;
  }
  if (msg.method === 'tools/call') {
    answerToolCall(msg, res);
    return;
  }
  if (msg.method === 'tools/list') {
    answerToolList(msg, res);
    return;
  }
  stats.badRequests++;
  eventStream(res, { error: { code: -32601, message: 'method not found' }, id: msg.id, jsonrpc: '2.0' });
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => answer(req, res, Buffer.concat(chunks).toString('utf8')));
});
server.on('connection', (socket) => {
  stats.connections++;
  stats.openConnections++;
  stats.peakConnections = Math.max(stats.peakConnections, stats.openConnections);
  socket.on('close', () => stats.openConnections--);
});
// Idle MCP connections stay open through the soak's idle phases, so the
// gateway's descriptor count does not depend on when the server drops them.
server.keepAliveTimeout = 120000;
server.headersTimeout = 130000;
server.listen(0, '127.0.0.1', () => {
  console.log(`fake-mcp listening on ${server.address().port}`);
});
for (const sig of ['SIGTERM', 'SIGINT']) {
  process.on(sig, () => {
    server.close();
    server.closeAllConnections();
    process.exit(0);
  });
}
