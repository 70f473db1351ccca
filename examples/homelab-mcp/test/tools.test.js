// Every tool, called through the SDK's own client over Streamable HTTP.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { startServer } from './helpers.js';

let server;
let clients = [];

async function connect() {
  const client = new Client({ name: 'homelab-mcp-test', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(server.url)));
  clients.push(client);
  return client;
}

// Every answer is one text item holding a JSON document.
async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.content.length, 1, JSON.stringify(result));
  assert.equal(result.content[0].type, 'text');
  return { isError: result.isError === true, value: JSON.parse(result.content[0].text) };
}

before(async () => {
  server = await startServer();
});

after(async () => {
  for (const client of clients) await client.close();
  const { code } = await server.stop();
  assert.equal(code, 0);
});

describe('catalogue', () => {
  test('the protocol listing names every tool with its description and arguments', async () => {
    const client = await connect();
    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      ['get_entity', 'get_blast_radius', 'get_health_summary', 'request_execution'],
    );
    assert.ok(tools.every((t) => t.description.length > 0));
    const entity = tools.find((t) => t.name === 'get_entity');
    assert.deepEqual(Object.keys(entity.inputSchema.properties), ['slug_or_id']);
    assert.equal(
      entity.inputSchema.properties.slug_or_id.description,
      'an entity id, a service or host name, or a question naming one',
    );
    const execution = tools.find((t) => t.name === 'request_execution');
    assert.deepEqual(execution.inputSchema.required.toSorted(), ['action', 'target']);
  });

  test('no tool stands in for the protocol listing', async () => {
    const result = await (await connect()).callTool({ name: 'tools/list', arguments: {} });
    assert.equal(result.isError, true);
    assert.match(result.content[0].text, /Tool tools\/list not found/);
  });
});

describe('get_entity', () => {
  const cases = [
    ['service:caddy', 'service:caddy'],
    ['caddy', 'service:caddy'],
    ['Vaultwarden', 'service:vaultwarden'],
    ['host:hl-nas-01', 'host:hl-nas-01'],
    ['hl-node-01', 'host:hl-node-01'],
    ['what is the status of gitea', 'service:gitea'],
    // Entity list order decides, not the position in the text.
    ['restart immich and caddy', 'service:caddy'],
    ['what runs on host:hl-node-01 next to gitea', 'host:hl-node-01'],
    ['describe the caddyfile', 'service:caddy'],
  ];
  for (const [query, id] of cases) {
    test(`${JSON.stringify(query)} finds ${id}`, async () => {
      const { isError, value } = await call(await connect(), 'get_entity', { slug_or_id: query });
      assert.equal(isError, false);
      assert.equal(value.id, id);
    });
  }

  test('a service shows its host, ingress and sign-on as dependencies', async () => {
    const { value } = await call(await connect(), 'get_entity', { slug_or_id: 'service:immich' });
    assert.equal(value.health, 'degraded');
    assert.ok(value.reason.length > 0);
    assert.deepEqual(
      value.depends_on.map((d) => [d.id, d.relations]),
      [
        ['service:authentik', ['sso']],
        ['service:caddy', ['ingress']],
        ['host:hl-nas-01', ['runs_on', 'storage']],
      ],
    );
    assert.deepEqual(value.dependents, []);
  });

  test('a host lists what runs on it and what depends on it', async () => {
    const { value } = await call(await connect(), 'get_entity', { slug_or_id: 'host:hl-node-01' });
    const onNode = ['service:authentik', 'service:caddy', 'service:vaultwarden', 'service:gitea'];
    assert.deepEqual(value.runs, onNode);
    assert.deepEqual(
      value.dependents.map((d) => d.id),
      onNode,
    );
    assert.deepEqual(value.depends_on, []);
    assert.equal(typeof value.facts, 'object');
  });

  for (const query of ['describe the backup job', 'service:postgres', '']) {
    test(`${JSON.stringify(query)} is an entity-not-found error`, async () => {
      const { isError, value } = await call(await connect(), 'get_entity', { slug_or_id: query });
      assert.equal(isError, true);
      assert.deepEqual(value, { error: 'entity not found', query });
    });
  }
});

describe('get_blast_radius', () => {
  test('everything behind the reverse proxy is hit directly', async () => {
    const { value } = await call(await connect(), 'get_blast_radius', { entity_id: 'service:caddy' });
    assert.equal(value.entity.id, 'service:caddy');
    // What caddy itself depends on comes with it.
    assert.deepEqual(
      value.depends_on.map((d) => [d.id, d.relations]),
      [['host:hl-node-01', ['runs_on']]],
    );
    assert.deepEqual(
      value.affected.map((a) => [a.id, a.depth]),
      [
        ['service:authentik', 1],
        ['service:vaultwarden', 1],
        ['service:gitea', 1],
        ['service:immich', 1],
      ],
    );
    assert.equal(value.counts.total, 4);
  });

  test('transitive dependents come at a greater depth, each once', async () => {
    const { value } = await call(await connect(), 'get_blast_radius', { entity_id: 'host:hl-node-01' });
    const ids = value.affected.map((a) => a.id);
    assert.equal(new Set(ids).size, ids.length);
    const immich = value.affected.find((a) => a.id === 'service:immich');
    assert.equal(immich.depth, 2);
    assert.ok(ids.indexOf(immich.via) >= 0, 'reached through an affected entity');
    assert.deepEqual(value.counts, { total: 5, services: 5, hosts: 0, by_depth: { 1: 4, 2: 1 } });
  });

  test('a leaf has an empty blast radius', async () => {
    const { isError, value } = await call(await connect(), 'get_blast_radius', { entity_id: 'service:gitea' });
    assert.equal(isError, false);
    assert.deepEqual(value.affected, []);
    assert.deepEqual(
      value.depends_on.map((d) => d.id),
      ['service:authentik', 'service:caddy', 'host:hl-node-01'],
    );
    assert.equal(value.counts.total, 0);
  });

  test('an unknown entity is an error', async () => {
    const { isError, value } = await call(await connect(), 'get_blast_radius', { entity_id: 'service:postgres' });
    assert.equal(isError, true);
    assert.equal(value.error, 'entity not found');
  });
});

describe('get_health_summary', () => {
  test('counts add up and the degraded service is listed with its reason', async () => {
    const { isError, value } = await call(await connect(), 'get_health_summary', {});
    assert.equal(isError, false);
    assert.equal(value.total, 7);
    assert.equal(
      Object.values(value.counts).reduce((a, b) => a + b, 0),
      value.total,
    );
    assert.equal(value.status, 'degraded');
    assert.deepEqual(
      value.unhealthy.map((u) => [u.id, u.health]),
      [['service:immich', 'degraded']],
    );
    assert.ok(value.unhealthy[0].reason.length > 0);
  });
});

describe('request_execution', () => {
  test('requests get increasing ids across sessions and stay pending', async () => {
    const first = await call(await connect(), 'request_execution', { target: 'service:caddy', action: 'restart' });
    const second = await call(await connect(), 'request_execution', { target: 'host:hl-nas-01', action: 'restart' });
    for (const { isError, value } of [first, second]) {
      assert.equal(isError, false);
      assert.match(value.id, /^req-\d{4}$/);
      assert.equal(value.status, 'pending_approval');
      assert.ok(!Number.isNaN(Date.parse(value.requested_at)));
    }
    assert.equal(first.value.target, 'service:caddy');
    assert.equal(second.value.target, 'host:hl-nas-01');
    const number = (r) => Number(r.value.id.slice('req-'.length));
    assert.equal(number(second), number(first) + 1);
  });

  test('an unknown or merely mentioned target is refused', async () => {
    for (const target of ['service:postgres', 'please restart caddy']) {
      const { isError, value } = await call(await connect(), 'request_execution', { target, action: 'restart' });
      assert.equal(isError, true);
      assert.deepEqual(value, { error: 'unknown target', target });
    }
  });
});
