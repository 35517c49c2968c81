// The application's real page side (vorn_page_fixture) as a child process: the test
// injects node events and reads the node commands that the application sends.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const ROOT = fileURLToPath(new URL('../../', import.meta.url));

export const FIXTURE_PATH = process.env.VORN_PAGE_FIXTURE
  ? process.env.VORN_PAGE_FIXTURE
  : `${ROOT}build/asan/tests/vorn_page_fixture`;

const ALPHABET = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz';

function base58(bytes) {
  let n = BigInt(`0x${Buffer.from(bytes).toString('hex')}`);
  let out = '';
  while (n > 0n) { out = ALPHABET[Number(n % 58n)] + out; n /= 58n; }
  for (const b of bytes) { if (b !== 0) break; out = `1${out}`; }
  return out;
}

// A valid peer id text (an inline ed25519 key) that `label` always gives.
export function peerId(label) {
  const key = createHash('sha256').update(label).digest();
  return base58([0x00, 0x24, 0x08, 0x01, 0x12, 0x20, ...key]);
}

// The hash-table key of a name record, as hex: SHA-256 of "vorn/name/" and the name.
export function nameRecordKey(name) {
  return createHash('sha256').update(`vorn/name/${name}`).digest('hex');
}

// The JSON text of a name record as another node would store it.
export function nameRecord(name, peer_id) {
  const at = '2024-01-02T03:04:05Z';
  return JSON.stringify({ name, peer_id, registered: at, last_refreshed: at, signature: [] });
}

function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms); });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// Starts the fixture on 127.0.0.1 (port 0: the system's choice). Resolves once it listens.
export async function startRealServer({ peer_id = peerId('self'), port = 0, ms = 15000 } = {}) {
  if (!existsSync(FIXTURE_PATH)) {
    throw new Error(`page fixture not found at ${FIXTURE_PATH}: build the target vorn_page_fixture `
      + '(scripts/test.sh builds it in build/asan) or set VORN_PAGE_FIXTURE to its path');
  }
  const child = spawn(FIXTURE_PATH, ['--peer-id', peer_id, '--port', String(port)], { stdio: ['pipe', 'pipe', 'pipe'] });
  const stderr = [];
  child.stderr.on('data', (d) => stderr.push(d.toString()));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

  const commands = [];        // every command seen, in order
  const unclaimed = [];       // those no nextCommand() has taken yet
  const waiters = [];
  const replies = [];         // resolvers of inject(), in order
  let listening;
  const ready = new Promise((resolve) => { listening = resolve; });

  createInterface({ input: child.stdout }).on('line', (text) => {
    const line = JSON.parse(text);
    if ('port' in line) { listening(line.port); return; }
    if ('command' in line) {
      commands.push(line);
      const w = waiters.findIndex((x) => x.accept(line));
      if (w >= 0) waiters.splice(w, 1)[0].resolve(line); else unclaimed.push(line);
      return;
    }
    const reply = replies.shift();
    if ('error' in line) reply?.reject(new Error(`fixture refused an event: ${line.error}`)); else reply?.resolve();
  });

  const died = exited.then(({ code, signal }) => { throw new Error(`page fixture ended (code ${code}, signal ${signal}): ${stderr.join('')}`); });
  died.catch(() => {});
  const listenPort = await withTimeout(Promise.race([ready, died]), ms, 'the page fixture to listen');

  const server = {
    port: listenPort,
    url: `http://127.0.0.1:${listenPort}/`,
    peer_id,
    commands,
    // Hands one node event to the application; resolves once it sits in the event channel.
    inject(event, wait = 5000) {
      const acked = new Promise((resolve, reject) => replies.push({ resolve, reject }));
      child.stdin.write(`${JSON.stringify(event)}\n`);
      return withTimeout(acked, wait, `the fixture to take ${event.event}`);
    },
    // The next command accepted by `filter` (a command name or a predicate) that no
    // earlier call has taken.
    nextCommand(filter, wait = 5000) {
      const accept = typeof filter === 'string' ? (c) => c.command === filter : (filter ?? (() => true));
      const i = unclaimed.findIndex(accept);
      if (i >= 0) return Promise.resolve(unclaimed.splice(i, 1)[0]);
      let waiter;
      const p = new Promise((resolve) => { waiter = { accept, resolve }; waiters.push(waiter); });
      const what = `command ${typeof filter === 'string' ? filter : 'matching filter'}`;
      return withTimeout(p, wait, what).catch((e) => { waiters.splice(waiters.indexOf(waiter), 1); throw e; });
    },
    // Ends the process at once, as a crash or a kill would; resolves once it is gone.
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await withTimeout(exited, 5000, 'the page fixture to end');
    },
  };
  return server;
}

// Events in the fixture's input form.
export const event = {
  peerDiscovered: (peer_id) => ({ event: 'peer_discovered', peer_id }),
  peerDisconnected: (peer_id) => ({ event: 'peer_disconnected', peer_id }),
  directMessage: (peer_id, payload) => ({ event: 'direct_message', peer_id, payload }),
  roomPayload: (peer_id, room, sender_name, text) => ({
    event: 'direct_message', peer_id, payload: JSON.stringify({ room, sender: peer_id, sender_name, text, type: 'room_msg' }),
  }),
  recordFound: (value, key = '') => ({ event: 'record_found', key, value }),
};
