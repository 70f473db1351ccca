// Child processes a test starts and watches: each child object keeps what
// it wrote, its exit once it has one, and the listeners waitUntil
// (child_wait.mjs) adds. Every child still running when the test process
// exits is killed.
import { spawn } from 'node:child_process';

// Child processes that have not been reaped yet.
const running = new Set();

process.on('exit', () => {
  for (const child of running) child.proc.kill('SIGKILL');
});

export function launch(name, command, args, env) {
  const proc = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const child = { name, proc, stdout: '', stderr: '', exit: undefined, listeners: new Set() };
  const notify = () => {
    for (const listener of [...child.listeners]) listener();
  };
  proc.stdout.setEncoding('utf8');
  proc.stderr.setEncoding('utf8');
  proc.stdout.on('data', (chunk) => {
    child.stdout += chunk;
    notify();
  });
  proc.stderr.on('data', (chunk) => {
    child.stderr += chunk;
    notify();
  });
  const ended = (exit) => {
    if (child.exit !== undefined) return;
    child.exit = exit;
    running.delete(child);
    notify();
  };
  // 'close' comes after the output has been read to its end.
  proc.on('close', (code, signal) => ended({ code, signal }));
  proc.on('error', (error) => ended({ code: null, signal: null, error: error.message }));
  running.add(child);
  return child;
}

export function killAll() {
  for (const child of running) child.proc.kill('SIGKILL');
}
