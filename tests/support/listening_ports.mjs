// The TCP ports a process listens on at an IPv4 address, for tests that let
// the kernel choose a port: the process's descriptors' socket inodes matched
// against the kernel's table, which writes an address as hexadecimal in host
// byte order. Empty while it listens on none (or has ended).

import { readFileSync, readdirSync, readlinkSync } from 'node:fs';

export function listeningPorts(pid, address) {
  const inodes = new Set();
  try {
    for (const fd of readdirSync(`/proc/${pid}/fd`)) {
      try {
        const inode = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`))?.[1];
        if (inode) inodes.add(inode);
      } catch {
        // closed while being listed
      }
    }
  } catch {
    return [];
  }
  const hex = address.split('.').reverse().map((b) => Number(b).toString(16).padStart(2, '0')).join('').toUpperCase();
  const ports = new Set();
  for (const line of readFileSync(`/proc/${pid}/net/tcp`, 'utf8').split('\n').slice(1)) {
    const [, local, , state, , , , , , inode] = line.trim().split(/\s+/);
    if (state !== '0A' || !inodes.has(inode)) continue;
    const [host, port] = local.split(':');
    if (host === hex) ports.add(parseInt(port, 16));
  }
  return [...ports];
}
