// Waiting on a child process that a test watches: the child object keeps
// its exit (once it has one) and a set of listeners, each called whenever
// something about the child changes (output, exit).

// Resolves with pick(child)'s first truthy value; rejects when the child
// ends first or ms run out, naming what was awaited and adding the child's
// transcript (its stderr unless told otherwise).
export function waitUntil(child, pick, what, ms, { name = child.name, transcript = (c) => c.stderr } = {}) {
  return new Promise((resolve, reject) => {
    let timer;
    const finish = (settle, value) => {
      clearTimeout(timer);
      child.listeners.delete(check);
      settle(value);
    };
    const check = () => {
      const value = pick(child);
      if (value) return finish(resolve, value);
      if (child.exit !== undefined) {
        const ended = `${name} ended (${JSON.stringify(child.exit)}) before ${what}`;
        finish(reject, new Error(`${ended}\n${transcript(child)}`));
      }
    };
    timer = setTimeout(() => finish(reject, new Error(`timed out waiting for ${what}\n${transcript(child)}`)), ms);
    child.listeners.add(check);
    check();
  });
}
