// Test stand-in for the application's local web server: serves the chat page at "/"
// and plays the application's side of the page protocol on "/ws", driven by the test.
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';

export const PAGE_PATH = fileURLToPath(new URL('../../app/web/index.html', import.meta.url));

// The application writes compact JSON with the keys of every object in ascending byte order.
export function encode(value) {
  const sort = (v) => {
    if (Array.isArray(v)) return v.map(sort);
    if (v && typeof v === 'object') {
      const out = {};
      for (const k of Object.keys(v).sort((a, b) => (Buffer.compare(Buffer.from(a), Buffer.from(b))))) out[k] = sort(v[k]);
      return out;
    }
    return v;
  };
  return JSON.stringify(sort(value));
}

// Application messages, in the shapes the application sends them.
export const msg = {
  identity: (peer_id, name = null) => ({ type: 'identity', peer_id, name }),
  peerDiscovered: (peer_id, display) => ({ type: 'peer_discovered', peer_id, display }),
  peerRenamed: (peer_id, display) => ({ type: 'peer_renamed', peer_id, display }),
  peerDisconnected: (peer_id) => ({ type: 'peer_disconnected', peer_id }),
  roomMessage: (room, sender, sender_name, text) => ({ type: 'room_message', room, sender, sender_name, text }),
  dmReceived: (from, text) => ({ type: 'dm_received', from, from_name: from.slice(0, 12), text }),
  dmSent: (text) => ({ type: 'dm_sent', text }),
  nameRegistered: (name) => ({ type: 'name_registered', name }),
  nameResolved: (name, peer_id) => ({ type: 'name_resolved', name, peer_id }),
};

function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms); });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// Waiters are served in arrival order; a waiter takes the first unclaimed item it accepts.
class Inbox {
  constructor() { this.items = []; this.waiters = []; }
  push(item) {
    const w = this.waiters.findIndex((x) => x.accept(item));
    if (w >= 0) { const [x] = this.waiters.splice(w, 1); x.resolve(item); return; }
    this.items.push(item);
  }
  next(accept, ms, what) {
    const i = this.items.findIndex(accept);
    if (i >= 0) return Promise.resolve(this.items.splice(i, 1)[0]);
    let waiter;
    const p = new Promise((resolve) => { waiter = { accept, resolve }; this.waiters.push(waiter); });
    return withTimeout(p, ms, what).catch((e) => { this.waiters = this.waiters.filter((x) => x !== waiter); throw e; });
  }
}

// One connected page.
export class PageClient {
  constructor(socket) {
    this.socket = socket;
    this.raw = [];           // every text frame the page sent, in order
    this.inbox = new Inbox();
    this.closed = new Promise((resolve) => socket.on('close', resolve));
    socket.on('message', (data, isBinary) => {
      const text = data.toString('utf8');
      this.raw.push(isBinary ? null : text);
      let parsed;
      try { parsed = JSON.parse(text); } catch { parsed = { unparsable: text }; }
      this.inbox.push({ text, action: parsed });
    });
  }
  send(message) { this.socket.send(encode(message)); }
  sendRaw(text) { this.socket.send(text); }
  // Resolves with { text, action } of the next action accepted by `filter` (by name or predicate).
  nextAction(filter, ms = 5000) {
    const accept = typeof filter === 'string' ? (x) => x.action.action === filter : (filter ?? (() => true));
    return this.inbox.next(accept, ms, `action ${typeof filter === 'string' ? filter : 'matching filter'}`);
  }
  drop() { this.socket.terminate(); }
}

// Starts the fixture on 127.0.0.1 with an OS-chosen port. Options:
//   identity: { peer_id, name } sent first to every new page (null: send nothing on connect)
//   peers: [peer_id...] announced after the identity, as the application's initial list
export async function startFixture({ identity = { peer_id: '12D3KooWSelfSelfSelfSelfSelfSelf', name: null }, peers = [] } = {}) {
  const page = readFileSync(PAGE_PATH);
  const http = createServer((req, res) => {
    if (req.url === '/' || req.url.startsWith('/?')) {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'content-length': page.length });
      res.end(page);
    } else {
      res.writeHead(404, { 'content-length': 0 });
      res.end();
    }
  });
  const wss = new WebSocketServer({ noServer: true });
  const clients = new Inbox();
  // refusing: answer upgrades with 503; holding: leave them pending until release().
  const state = { refusing: false, refused: 0, holding: false, held: [], identity, peers };
  const accept = (req, socket, head) => {
    if (state.holding) { state.held.push([req, socket, head]); return; }
    wss.handleUpgrade(req, socket, head, (ws) => {
      const client = new PageClient(ws);
      fixture.all.push(client);
      if (state.identity) {
        client.send(msg.identity(state.identity.peer_id, state.identity.name ?? null));
        for (const id of state.peers) client.send(msg.peerDiscovered(id, id.slice(0, 12)));
      }
      clients.push(client);
    });
  };
  http.on('upgrade', (req, socket, head) => {
    if (req.url !== '/ws' || state.refusing) {
      if (state.refusing) state.refused += 1;
      socket.end('HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\n\r\n');
      return;
    }
    accept(req, socket, head);
  });
  await new Promise((resolve) => http.listen(0, '127.0.0.1', resolve));
  const { port } = http.address();
  const fixture = {
    url: `http://127.0.0.1:${port}/`,
    state,
    all: [],
    nextClient: (ms = 5000) => clients.next(() => true, ms, 'a page to connect'),
    // Every connected page, as the application's broadcast reaches them.
    broadcast: (message) => { for (const c of fixture.all) if (c.socket.readyState === 1) c.send(message); },
    release: () => { state.holding = false; for (const h of state.held.splice(0)) accept(...h); },
    dropAll: () => { for (const c of fixture.all) c.drop(); },
    async close() {
      for (const [, socket] of state.held.splice(0)) socket.destroy();
      for (const c of fixture.all) c.socket.terminate();
      wss.close();
      http.closeAllConnections();
      await new Promise((resolve) => http.close(resolve));
    },
  };
  return fixture;
}
