// The wire exchange as a plain HTTP client sees it, without the SDK client.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { INITIALIZE, dataMessages, post, startServer } from './helpers.js';

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const INITIALIZED = { jsonrpc: '2.0', method: 'notifications/initialized', params: {} };

async function handshake(url) {
  const res = await post(url, INITIALIZE);
  assert.equal(res.status, 200);
  const sessionID = res.headers.get('mcp-session-id');
  assert.match(sessionID, UUID);
  const body = await res.text();
  const notified = await post(url, INITIALIZED, sessionID);
  assert.equal(notified.status, 202);
  return { sessionID, contentType: res.headers.get('content-type'), body };
}

describe('event-stream mode', () => {
  let server;
  before(async () => {
    server = await startServer();
  });
  after(async () => {
    assert.deepEqual(await server.stop(), { code: 0, signal: null });
  });

  test('prints where it listens', () => {
    assert.match(server.stdout(), /^homelab-mcp listening on http:\/\/127\.0\.0\.1:\d+\/mcp\n$/);
    assert.notEqual(new URL(server.url).port, '0');
  });

  test('initialize answers an event stream with the server info', async () => {
    const { contentType, body } = await handshake(server.url);
    assert.equal(contentType, 'text/event-stream');
    const [message] = dataMessages(body);
    assert.equal(message.id, 1);
    assert.equal(message.result.serverInfo.name, 'homelab-mcp');
  });

  test('tools/list lists the tools', async () => {
    const { sessionID } = await handshake(server.url);
    const res = await post(server.url, { id: 3, jsonrpc: '2.0', method: 'tools/list', params: {} }, sessionID);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'text/event-stream');
    const messages = dataMessages(await res.text());
    assert.equal(messages.length, 1);
    const { id, result } = messages[0];
    assert.equal(id, 3);
    assert.deepEqual(
      result.tools.map((t) => t.name),
      ['get_entity', 'get_blast_radius', 'get_health_summary', 'request_execution'],
    );
  });

  // The server takes messages exactly as the SDK does: no null in place of
  // the arguments object.
  test('null arguments are refused as the SDK refuses them', async () => {
    const { sessionID } = await handshake(server.url);
    const res = await post(
      server.url,
      { id: 5, jsonrpc: '2.0', method: 'tools/call', params: { arguments: null, name: 'get_health_summary' } },
      sessionID,
    );
    assert.equal(res.status, 200);
    const [message] = dataMessages(await res.text());
    assert.equal(message.id, 5);
    assert.equal(message.error.code, -32603);
    assert.match(message.error.message, /expected record, received null/);
  });

  test('a batch of calls gets one answer per call', async () => {
    const { sessionID } = await handshake(server.url);
    const call = (id, name) => ({ id, jsonrpc: '2.0', method: 'tools/call', params: { arguments: {}, name } });
    const list = { id: 7, jsonrpc: '2.0', method: 'tools/list', params: {} };
    const res = await post(server.url, [list, call(8, 'get_health_summary')], sessionID);
    const messages = dataMessages(await res.text());
    assert.deepEqual(messages.map((m) => m.id).toSorted(), [7, 8]);
    assert.ok(messages.every((m) => m.result && !m.result.isError));
  });

  const rejected = [
    ['malformed JSON', '{"id":', undefined, 400, -32700],
    ['a tool call without a session', JSON.stringify({ id: 3, jsonrpc: '2.0', method: 'tools/call', params: { name: 'get_health_summary', arguments: {} } }), undefined, 400, -32000],
    ['a tool call with an unknown session', JSON.stringify({ id: 3, jsonrpc: '2.0', method: 'tools/call', params: { name: 'get_health_summary', arguments: {} } }), '00000000-0000-4000-8000-000000000000', 404, -32001],
  ];
  for (const [what, body, sessionID, status, code] of rejected) {
    test(`${what} gets a JSON-RPC error with status ${status}`, async () => {
      const res = await post(server.url, body, sessionID);
      assert.equal(res.status, status);
      const answer = await res.json();
      assert.equal(answer.jsonrpc, '2.0');
      assert.equal(answer.id, null);
      assert.equal(answer.error.code, code);
    });
  }

  test('a deleted session is gone', async () => {
    const { sessionID } = await handshake(server.url);
    const del = await fetch(server.url, { method: 'DELETE', headers: { 'Mcp-Session-Id': sessionID } });
    assert.equal(del.status, 200);
    const res = await post(server.url, { id: 4, jsonrpc: '2.0', method: 'tools/call', params: { name: 'get_health_summary', arguments: {} } }, sessionID);
    assert.equal(res.status, 404);
  });

  test('other paths are not found', async () => {
    const res = await post(new URL('/elsewhere', server.url), INITIALIZE);
    assert.equal(res.status, 404);
  });
});

describe('JSON mode', () => {
  let server;
  before(async () => {
    server = await startServer(['--json'], { HOMELAB_MCP_PATH: '/rpc' });
  });
  after(async () => {
    assert.deepEqual(await server.stop(), { code: 0, signal: null });
  });

  test('answers plain JSON at the configured path', async () => {
    assert.equal(new URL(server.url).pathname, '/rpc');
    const { sessionID, contentType, body } = await handshake(server.url);
    assert.match(contentType, /^application\/json/);
    assert.equal(JSON.parse(body).result.serverInfo.name, 'homelab-mcp');
    const res = await post(
      server.url,
      { id: 3, jsonrpc: '2.0', method: 'tools/call', params: { arguments: {}, name: 'get_health_summary' } },
      sessionID,
    );
    assert.match(res.headers.get('content-type'), /^application\/json/);
    const { id, result } = await res.json();
    assert.equal(id, 3);
    assert.equal(JSON.parse(result.content[0].text).total, 7);
  });
});
