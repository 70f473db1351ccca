// Starts server.js as a child process on a free port and stops it again.

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';

const SERVER = fileURLToPath(new URL('../server.js', import.meta.url));
const LISTENING = /^homelab-mcp listening on (http:\/\/\S+)$/m;

export async function startServer(args = [], env = {}) {
  const child = spawn(process.execPath, [SERVER, '--port', '0', ...args], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const url = await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      stdout += d;
      const m = LISTENING.exec(stdout);
      if (m) resolve(m[1]);
    });
    child.on('exit', (code) => reject(new Error(`server exited with ${code} before listening: ${stderr}`)));
  });
  return {
    url,
    stdout: () => stdout,
    async stop() {
      const exited = once(child, 'exit');
      child.kill('SIGTERM');
      const [code, signal] = await exited;
      return { code, signal };
    },
  };
}

export const ACCEPT_BOTH = 'application/json, text/event-stream';

export function post(url, body, sessionID) {
  const headers = { 'Content-Type': 'application/json', Accept: ACCEPT_BOTH };
  if (sessionID) headers['Mcp-Session-Id'] = sessionID;
  return fetch(url, { method: 'POST', headers, body: typeof body === 'string' ? body : JSON.stringify(body) });
}

// The JSON-RPC messages carried in an event stream's "data: " lines.
export function dataMessages(text) {
  return text
    .split('\n')
    .filter((line) => line.startsWith('data: '))
    .map((line) => JSON.parse(line.slice('data: '.length)));
}

export const INITIALIZE = {
  id: 1,
  jsonrpc: '2.0',
  method: 'initialize',
  params: { capabilities: {}, clientInfo: { name: 'tavrin', version: '2.0' }, protocolVersion: '2024-11-05' },
};
