// The tools the server offers, registered on one McpServer per session. Every
// tool answers with exactly one text item holding a JSON document.

import * as z from 'zod/v4';
import { blastRadius, describeEntity, findEntity, healthSummary, resolveTarget } from './model.js';

function answer(value) {
  return { content: [{ type: 'text', text: JSON.stringify(value) }] };
}

function failure(value) {
  return { ...answer(value), isError: true };
}

const TOOLS = [
  {
    name: 'get_entity',
    description:
      'Describe one service or host with its direct dependencies and dependents. Accepts an entity id ' +
      '("service:caddy"), a bare name ("caddy") or a whole question that names the entity.',
    inputSchema: {
      slug_or_id: z.string().describe('an entity id, a service or host name, or a question naming one'),
    },
    handler({ slug_or_id }) {
      const entity = findEntity(slug_or_id);
      if (!entity) return failure({ error: 'entity not found', query: slug_or_id });
      return answer(describeEntity(entity));
    },
  },
  {
    name: 'get_blast_radius',
    description:
      'List what an entity depends on directly, and everything that depends on it, directly or ' +
      'transitively, with the depth at which it is reached and counts.',
    inputSchema: {
      entity_id: z.string().describe('an entity id such as "service:caddy" or "host:hl-nas-01"'),
    },
    handler({ entity_id }) {
      const entity = resolveTarget(entity_id);
      if (!entity) return failure({ error: 'entity not found', entity_id });
      return answer(blastRadius(entity));
    },
  },
  {
    name: 'get_health_summary',
    description: 'Count the entities per health state and list the unhealthy ones with their reasons.',
    inputSchema: {},
    handler() {
      return answer(healthSummary());
    },
  },
  {
    name: 'request_execution',
    description:
      'File a request to run an action (such as "restart") on an entity. The request waits for an ' +
      "operator's approval; nothing is run by this tool.",
    inputSchema: {
      target: z.string().describe('the entity id (or exact name) to act on'),
      action: z.string().min(1).describe('the action to run, for example "restart"'),
    },
    handler({ target, action }, { ledger }) {
      const entity = resolveTarget(target);
      if (!entity) return failure({ error: 'unknown target', target });
      return answer(ledger.file(entity, action));
    },
  },
];

// Registers every tool on `server`; `context` holds what the tools share
// across sessions (the request ledger).
export function registerTools(server, context) {
  for (const tool of TOOLS) {
    server.registerTool(tool.name, { description: tool.description, inputSchema: tool.inputSchema }, async (args) =>
      tool.handler(args, context),
    );
  }
}
