// In-memory model of a small self-hosted infrastructure: five services on two
// hosts, the dependencies between them, and the execution requests operators
// have filed. Nothing here touches a real machine.

const HEALTH_STATES = ['healthy', 'degraded', 'down'];

// Services come first and in this order so that a question naming several
// entities resolves the same way the gateway's entity extractor does.
const ENTITIES = [
  {
    id: 'service:authentik',
    type: 'service',
    name: 'authentik',
    kind: 'identity provider',
    version: '2024.8.3',
    host: 'host:hl-node-01',
    url: 'https://auth.home.arpa',
    health: 'healthy',
    description: 'Single sign-on (OIDC and SAML) for the web applications.',
  },
  {
    id: 'service:caddy',
    type: 'service',
    name: 'caddy',
    kind: 'reverse proxy',
    version: '2.8.4',
    host: 'host:hl-node-01',
    url: 'https://home.arpa',
    health: 'healthy',
    description: 'Terminates TLS and routes every web hostname to its service.',
  },
  {
    id: 'service:vaultwarden',
    type: 'service',
    name: 'vaultwarden',
    kind: 'password manager',
    version: '1.32.0',
    host: 'host:hl-node-01',
    url: 'https://vault.home.arpa',
    health: 'healthy',
    description: 'Bitwarden-compatible password vault for the household.',
  },
  {
    id: 'service:gitea',
    type: 'service',
    name: 'gitea',
    kind: 'git forge',
    version: '1.22.2',
    host: 'host:hl-node-01',
    url: 'https://git.home.arpa',
    health: 'healthy',
    description: 'Git hosting, issues and CI runners for the infrastructure code.',
  },
  {
    id: 'service:immich',
    type: 'service',
    name: 'immich',
    kind: 'photo library',
    version: '1.115.0',
    host: 'host:hl-nas-01',
    url: 'https://photos.home.arpa',
    health: 'degraded',
    reason: 'machine-learning worker keeps restarting (out of memory); thumbnail queue backlog of 1284 jobs',
    description: 'Photo and video backup with face and object search.',
  },
  {
    id: 'host:hl-node-01',
    type: 'host',
    name: 'hl-node-01',
    kind: 'compute node',
    health: 'healthy',
    description: 'Proxmox VE node that runs the web services as containers.',
    facts: {
      address: '10.0.10.11',
      os: 'Proxmox VE 8.2',
      cpu: 'AMD Ryzen 7 5700G, 8 cores',
      memory_gb: 64,
      disk: '2 x 1 TB NVMe (ZFS mirror)',
      uptime_days: 41,
    },
  },
  {
    id: 'host:hl-nas-01',
    type: 'host',
    name: 'hl-nas-01',
    kind: 'nas',
    health: 'healthy',
    description: 'TrueNAS storage server; also runs the photo library next to its data.',
    facts: {
      address: '10.0.10.21',
      os: 'TrueNAS SCALE 24.04',
      cpu: 'Intel Xeon E-2224, 4 cores',
      memory_gb: 32,
      storage: 'pool "tank": 4 x 8 TB RAIDZ1, 21.8 TB usable, 63% used',
      uptime_days: 118,
    },
  },
];

// Each edge reads "from depends on to, for relation".
const EDGES = [
  ...ENTITIES.filter((e) => e.type === 'service').map((e) => ({ from: e.id, to: e.host, relation: 'runs_on' })),
  { from: 'service:authentik', to: 'service:caddy', relation: 'ingress' },
  { from: 'service:vaultwarden', to: 'service:caddy', relation: 'ingress' },
  { from: 'service:gitea', to: 'service:caddy', relation: 'ingress' },
  { from: 'service:immich', to: 'service:caddy', relation: 'ingress' },
  { from: 'service:gitea', to: 'service:authentik', relation: 'sso' },
  { from: 'service:immich', to: 'service:authentik', relation: 'sso' },
  { from: 'service:immich', to: 'host:hl-nas-01', relation: 'storage' },
];

const byID = new Map(ENTITIES.map((e) => [e.id, e]));

function summary(entity) {
  return { id: entity.id, name: entity.name, kind: entity.kind };
}

function record(entity) {
  const out = { ...entity };
  if (entity.type === 'host') {
    out.runs = ENTITIES.filter((e) => e.host === entity.id).map((e) => e.id);
  }
  return out;
}

// Groups the edges by the entity on the other side, in entity list order,
// so that two relations to the same entity show as one neighbour.
function neighbours(id, direction) {
  const near = direction === 'out' ? 'from' : 'to';
  const far = direction === 'out' ? 'to' : 'from';
  const relations = new Map();
  for (const edge of EDGES) {
    if (edge[near] !== id) continue;
    if (!relations.has(edge[far])) relations.set(edge[far], []);
    relations.get(edge[far]).push(edge.relation);
  }
  return ENTITIES.filter((e) => relations.has(e.id)).map((e) => ({ ...summary(e), relations: relations.get(e.id) }));
}

// Finds the entity a query names: an id, then a bare name, then an id or a
// name anywhere in the text (a whole question), each in entity list order.
export function findEntity(query) {
  const q = String(query).trim().toLowerCase();
  if (q === '') return undefined;
  return (
    ENTITIES.find((e) => e.id === q) ??
    ENTITIES.find((e) => e.name === q) ??
    ENTITIES.find((e) => q.includes(e.id)) ??
    ENTITIES.find((e) => q.includes(e.name))
  );
}

// Resolves only an exact id or name: an action must never land on a guess.
export function resolveTarget(target) {
  const t = String(target).trim().toLowerCase();
  return byID.get(t) ?? ENTITIES.find((e) => e.name === t);
}

export function describeEntity(entity) {
  return {
    ...record(entity),
    depends_on: neighbours(entity.id, 'out'),
    dependents: neighbours(entity.id, 'in'),
  };
}

// Breadth-first over the reversed edges: depth 1 depends on the entity
// directly, depth n through an entity of depth n-1 named in "via". The
// entity's own direct dependencies come with it, so that "what does caddy
// depend on?" and "what depends on caddy?" are both answered.
export function blastRadius(entity) {
  const seen = new Set([entity.id]);
  const affected = [];
  let frontier = [entity.id];
  for (let depth = 1; frontier.length > 0; depth++) {
    const next = [];
    for (const id of frontier) {
      for (const dependent of neighbours(id, 'in')) {
        if (seen.has(dependent.id)) continue;
        seen.add(dependent.id);
        next.push(dependent.id);
        const e = byID.get(dependent.id);
        affected.push({ ...summary(e), type: e.type, health: e.health, depth, via: id, relations: dependent.relations });
      }
    }
    frontier = next;
  }
  const byDepth = {};
  for (const a of affected) byDepth[a.depth] = (byDepth[a.depth] ?? 0) + 1;
  return {
    entity: { ...summary(entity), type: entity.type, health: entity.health },
    depends_on: neighbours(entity.id, 'out'),
    affected,
    counts: {
      total: affected.length,
      services: affected.filter((a) => a.type === 'service').length,
      hosts: affected.filter((a) => a.type === 'host').length,
      by_depth: byDepth,
    },
  };
}

export function healthSummary(now = new Date()) {
  const counts = Object.fromEntries(HEALTH_STATES.map((s) => [s, 0]));
  for (const e of ENTITIES) counts[e.health]++;
  const unhealthy = ENTITIES.filter((e) => e.health !== 'healthy').map((e) => ({
    ...summary(e),
    health: e.health,
    reason: e.reason,
  }));
  const worst = [...HEALTH_STATES].reverse().find((s) => counts[s] > 0);
  return {
    status: worst,
    total: ENTITIES.length,
    counts,
    unhealthy,
    checked_at: now.toISOString(),
  };
}

// Execution requests are only recorded; approving and running them is
// somebody else's job, so the status never moves past pending_approval here.
export class RequestLedger {
  #requests = [];

  file(entity, action, now = new Date()) {
    const at = now.toISOString();
    const request = {
      id: `req-${String(this.#requests.length + 1).padStart(4, '0')}`,
      status: 'pending_approval',
      target: entity.id,
      target_name: entity.name,
      action,
      requested_at: at,
      updated_at: at,
      note: 'recorded only: nothing runs until an operator approves the request',
    };
    this.#requests.push(request);
    return { ...request };
  }
}
