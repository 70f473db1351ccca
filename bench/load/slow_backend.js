// A fake MCP server that answers the handshake (initialize and
// notifications/initialized) at once and everything else after a delay (1000
// ms by default), the gateway's tools/call and the query body a proxy passes
// on unchanged alike, so that thousands of queries are in flight in the
// server under test at the same time. WORKERS processes share the listening
// socket and accept from it directly, so the backend takes a burst of
// connections faster than the server under test.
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
    // The answer repeats the request's id, or null for a body without one
    // (the query a proxy passes on).
    const answerTo = (body) => {
        const id = /"id":(\d+)/.exec(body);
        return 'event: message\ndata: {"jsonrpc":"2.0","id":' + (id ? id[1] : 'null') +
            ',"result":{"content":[{"type":"text","text":"{\\"status\\":\\"ok\\",' +
            '\\"healthy\\":5,\\"degraded\\":0,\\"down\\":0}"}]}}\n\n';
    };
    const server = http.createServer((req, res) => {
        const chunks = [];
        req.on('data', (c) => chunks.push(c));
        req.on('end', () => {
            const body = Buffer.concat(chunks).toString();
            const answer = answerTo(body);
            const send = () => {
                res.writeHead(200, {
                    'Content-Type': 'text/event-stream',
                    'Content-Length': Buffer.byteLength(answer),
                    'Mcp-Session-Id': 'bench-session-0123456789abcdef',
                });
                res.end(answer);
            };
            if (body.includes('"initialize"') || body.includes('"notifications/initialized"')) send();
            else setTimeout(send, delayMS);
        });
    });
    server.keepAliveTimeout = 60000;
    server.headersTimeout = 65000;
    server.listen({host: '127.0.0.1', port, backlog: 65535}, () => {
        if (workers <= 1) console.error(`slow_backend: listening on 127.0.0.1:${port} delay=${delayMS}ms`);
    });
}
