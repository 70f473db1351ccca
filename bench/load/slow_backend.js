// A fake MCP server that answers every tools/call after a delay (1000 ms by
// default) and everything else (the handshake) at once, so that thousands of
// queries are in flight in the gateway at the same time. WORKERS processes
// share the listening socket and accept from it directly, so the backend
// takes a burst of connections faster than the gateway under test.
//
//   node slow_backend.js PORT [DELAY_MS] [WORKERS]
'use strict';
const cluster = require('cluster');
const http = require('http');

const port = Number(process.argv[2]);
const delayMS = Number(process.argv[3] || 1000);
const workers = Number(process.argv[4] || 1);

if (cluster.isPrimary && workers > 1) {
    cluster.schedulingPolicy = cluster.SCHED_NONE;
    let listening = 0;
    for (let i = 0; i < workers; i++) {
        cluster.fork().on('listening', () => {
            if (++listening === workers)
                console.error(`slow_backend: listening on 127.0.0.1:${port} delay=${delayMS}ms workers=${workers}`);
        });
    }
    const stop = () => {
        for (const w of Object.values(cluster.workers)) w.kill();
        process.exit(0);
    };
    process.on('SIGTERM', stop);
    process.on('SIGINT', stop);
} else {
    const answer =
        'event: message\ndata: {"jsonrpc":"2.0","result":{"content":[{"type":"text",' +
        '"text":"{\\"status\\":\\"ok\\",\\"healthy\\":5,\\"degraded\\":0,\\"down\\":0}"}]}}\n\n';
    const headers = {
        'Content-Type': 'text/event-stream',
        'Content-Length': Buffer.byteLength(answer),
        'Mcp-Session-Id': 'bench-session-0123456789abcdef',
    };
    const server = http.createServer((req, res) => {
        const chunks = [];
        req.on('data', (c) => chunks.push(c));
        req.on('end', () => {
            const send = () => {
                res.writeHead(200, headers);
                res.end(answer);
            };
            if (Buffer.concat(chunks).includes('"tools/call"')) setTimeout(send, delayMS);
            else send();
        });
    });
    server.keepAliveTimeout = 60000;
    server.headersTimeout = 65000;
    server.listen({host: '127.0.0.1', port, backlog: 65535}, () => {
        if (workers <= 1) console.error(`slow_backend: listening on 127.0.0.1:${port} delay=${delayMS}ms`);
    });
}
