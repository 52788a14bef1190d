// Process helpers shared by the end-to-end runners: free loopback ports, and child processes
// that never outlive the run.

import net from 'node:net';

// Every process started through track(); killed when the run ends, also when it is interrupted.
const children = new Set();
process.on('exit', () => {
  for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
});
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(1));

export function track(child) {
  children.add(child);
  return child;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A port that was free a moment ago on 127.0.0.1.
export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// SIGTERM, then SIGKILL after 15 s; resolves to `exited` (the child's { code, signal }).
export async function stopChild(child, exited) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return exited;
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 15000);
  const result = await exited;
  clearTimeout(timer);
  return result;
}
