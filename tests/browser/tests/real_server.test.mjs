// The chat page against the application's real web server, WebSocket handler and event
// forwarder, with the test playing the node: events go in, commands come out.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, chatEntries, TEST_TIMEOUT_MS } from '../harness.mjs';
import { startRealServer, peerId, nameRecord, nameRecordKey, event } from '../real_server.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const SELF = peerId('self');
const PEER_A = peerId('alice');
const PEER_B = peerId('bob');

// Records every text the status line shows, in order, from the page's first script on.
function watchStatus() {
  window.__statuses = [];
  new MutationObserver(() => {
    const text = document.getElementById('connStatus')?.textContent;
    if (text !== undefined && window.__statuses.at(-1) !== text) window.__statuses.push(text);
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

const connected = (page) => page.waitForFunction(() => document.getElementById('connStatus').textContent === 'Connected');
const waitCount = (page, n) => page.waitForFunction((n) => document.getElementById('pCount').textContent === String(n), n);
const people = (page) => page.locator('#peopleList .person').allTextContents();

// A real server (started before the page when `peers` must be known at connect time) and a page on it.
async function openReal({ registered = true, peers = [] } = {}) {
  const server = await startRealServer({ peer_id: SELF });
  for (const id of peers) await server.inject(event.peerDiscovered(id));
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  if (registered) await context.addInitScript(() => localStorage.setItem('vorn_registered', '1'));
  await context.addInitScript(watchStatus);
  const page = await context.newPage();
  page.setDefaultTimeout(8000);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(server.url);
  await connected(page);
  const done = async () => { await context.close(); await server.stop(); };
  return { server, context, page, errors, done };
}

async function type(page, text) {
  await page.fill('#inp', text);
  await page.press('#inp', 'Enter');
}

const roomPayload = (room, sender_name, text) => JSON.stringify({ room, sender: SELF, sender_name, text, type: 'room_msg' });

test('the page loads from the real server, connects and learns its identity', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openReal();
  try {
    const { page } = t;
    const statuses = await page.evaluate(() => window.__statuses);
    assert.deepEqual(statuses.slice(-2), ['Connecting...', 'Connected']);
    assert.equal(await page.locator('#chatList .chat-item[data-id="global"] .cn').textContent(), '#global');
    assert.ok(!(await page.locator('#dot').evaluate((e) => e.classList.contains('off'))));
    assert.deepEqual(await page.evaluate(() => [me, myN]), [SELF, '']);
    assert.equal(await page.textContent('#peopleList'), 'Discovering...');
    assert.deepEqual(t.errors, []);
  } finally {
    await t.done();
  }
});

test('the welcome dialog registers Bob_Smith! as bobsmith through a name record put', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openReal({ registered: false });
  try {
    const { page, server } = t;
    // The confirmation line goes to the open chat; the dialog covers the list, so open it directly.
    await page.evaluate(() => openChat('global'));
    await page.fill('#welcomeName', 'Bob_Smith!');
    await page.click('text=Join the network');
    const put = await server.nextCommand('put_record');
    assert.equal(put.key, nameRecordKey('bobsmith'));
    const record = JSON.parse(put.value);
    assert.equal(record.name, 'bobsmith');
    assert.equal(record.peer_id, SELF);
    assert.equal(record.registered, record.last_refreshed);
    assert.deepEqual(record.signature, []);
    await page.locator('#msgArea .m.sys', { hasText: 'Registered: bobsmith.vorn' }).waitFor();
    assert.ok(!(await page.locator('#welcomeModal').isVisible()));

    // The application keeps the name: a new connection is greeted with it.
    await page.reload();
    await connected(page);
    await page.waitForFunction(() => myN === 'bobsmith');
  } finally {
    await t.done();
  }
});

test('the people list follows discoveries, found name records and departures', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openReal({ peers: [PEER_A] });
  try {
    const { page, server } = t;
    // Known at connect time: the greeting's bare short id.
    await waitCount(page, 1);
    assert.deepEqual(await people(page), [PEER_A.slice(0, 12)]);

    await server.inject(event.peerDiscovered(PEER_B));
    await waitCount(page, 2);
    assert.deepEqual(await people(page), [PEER_A.slice(0, 12), `${PEER_B.slice(0, 12)}...`]);

    // The record names the peer by its own peer_id; the event's key plays no part.
    await server.inject(event.recordFound(nameRecord('Bob', PEER_B), nameRecordKey('someone-else')));
    await page.waitForFunction(() => document.getElementById('peopleList').textContent.includes('Bob.vorn'));
    assert.deepEqual(await people(page), [PEER_A.slice(0, 12), 'Bob.vorn']);
    await server.inject(event.recordFound('not a record'));

    await server.inject(event.peerDisconnected(PEER_A));
    await waitCount(page, 1);
    assert.deepEqual(await people(page), ['Bob.vorn']);

    // A peer that returns after its name was found is announced by that name.
    await server.inject(event.peerDisconnected(PEER_B));
    await waitCount(page, 0);
    await server.inject(event.peerDiscovered(PEER_B));
    await waitCount(page, 1);
    assert.deepEqual(await people(page), ['Bob.vorn']);
    assert.deepEqual(t.errors, []);
  } finally {
    await t.done();
  }
});

test('a line typed in #global reaches every known peer but the node itself as a room payload', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openReal({ peers: [PEER_A, SELF, PEER_B] });
  try {
    const { page, server } = t;
    await waitCount(page, 3);
    await page.click('#chatList .chat-item[data-id="global"]');
    await type(page, 'hello "room" \\ ü');
    await page.locator('#msgArea .m.out .txt', { hasText: 'hello' }).waitFor();

    const sends = [await server.nextCommand('send_direct'), await server.nextCommand('send_direct')];
    assert.deepEqual(sends.map((c) => c.peer), [PEER_A, PEER_B]);
    for (const c of sends) {
      assert.equal(c.request.from, SELF);
      assert.equal(c.request.msg_type, 'dm');
      assert.equal(c.request.payload, roomPayload('global', null, 'hello "room" \\ ü'));
      assert.ok(c.request.timestamp > 1_600_000_000, `timestamp ${c.request.timestamp}`);
    }

    // Nothing went to the own id: the next command after the two is the registration.
    await type(page, '/register Alice');
    await server.nextCommand('put_record');
    const sent = server.commands.filter((c) => c.command !== 'get_record').map((c) => c.command);
    assert.deepEqual(sent, ['send_direct', 'send_direct', 'put_record']);

    // Once registered, the payload names the sender.
    await page.locator('#msgArea .m.sys', { hasText: 'Registered: alice.vorn' }).waitFor();
    await type(page, 'second');
    const again = await server.nextCommand('send_direct');
    assert.equal(again.request.payload, roomPayload('global', 'alice', 'second'));
    // The room message is not echoed back: the page shows its own copy only.
    assert.equal(await page.locator('#msgArea .m.out').count(), 2);
    assert.equal(await page.locator('#msgArea .m.in').count(), 0);
  } finally {
    await t.done();
  }
});

test('a room payload from a peer shows in its room with an unread badge', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openReal({ peers: [PEER_A] });
  try {
    const { page, server } = t;
    await page.click('#chatList .chat-item[data-id="global"]');
    const payload = JSON.stringify({ room: 'dev', sender: PEER_B, sender_name: 'alice', text: 'in dev', type: 'room_msg' });
    await server.inject(event.directMessage(PEER_A, payload));
    await server.inject(event.roomPayload(PEER_A, 'dev', 'alice', 'again'));
    await page.locator('#chatList .chat-item[data-id="dev"] .badge', { hasText: '2' }).waitFor();
    const dev = (await chatEntries(page)).find((c) => c.id === 'dev');
    assert.deepEqual([dev.name, dev.preview, dev.badge], ['#dev', 'again', '2']);

    await page.click('#chatList .chat-item[data-id="dev"]');
    assert.deepEqual(await page.locator('#msgArea .m.in .who').allTextContents(), ['alice', 'alice']);
    assert.deepEqual(await page.locator('#msgArea .m.in .txt').allTextContents(), ['in dev', 'again']);
    assert.equal(await page.locator('#chatList .chat-item[data-id="dev"] .badge').count(), 0);

    // A payload without a room is filed under #global, which is not open now.
    await server.inject(event.directMessage(PEER_A, '{"type":"room_msg","text":"no room"}'));
    await page.locator('#chatList .chat-item[data-id="global"] .badge', { hasText: '1' }).waitFor();
  } finally {
    await t.done();
  }
});

test('direct chats: a typed line becomes a dm request, a received one opens a chat', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openReal({ peers: [PEER_A] });
  try {
    const { page, server } = t;
    await page.click('#peopleList .person');
    assert.equal(await page.textContent('#cSub'), 'Encrypted DM');
    await type(page, 'just for you');
    const dm = await server.nextCommand('send_direct');
    assert.equal(dm.peer, PEER_A);
    assert.deepEqual([dm.request.from, dm.request.msg_type, dm.request.payload], [SELF, 'dm', 'just for you']);
    assert.equal(await page.locator('#msgArea .m.out .txt').textContent(), 'just for you');

    // From a peer not in the list: the chat is named by the id's first 12 characters.
    await server.inject(event.directMessage(PEER_B, 'psst {"type":"room_msg"}'));
    const entry = page.locator(`#chatList .chat-item[data-id="dm:${PEER_B}"]`);
    await entry.locator('.badge', { hasText: '1' }).waitFor();
    assert.equal(await entry.locator('.cn').textContent(), PEER_B.slice(0, 12));
    await entry.click();
    assert.equal(await page.textContent('#cName'), PEER_B.slice(0, 12));
    assert.equal(await page.locator('#msgArea .m.in .txt').textContent(), 'psst {"type":"room_msg"}');
    assert.equal(await page.locator('#msgArea .m.in .who').count(), 0);
  } finally {
    await t.done();
  }
});

test('room names and texts with quotes, angle brackets and script are shown literally', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openReal({ peers: [PEER_A] });
  try {
    const { page, server } = t;
    const ROOM = `"><script>window.__pwned=1</script>`;
    const TEXT = `<img src=x onerror="window.__pwned=2"> & 'quotes'`;
    const NAME = '<b>eve</b>';
    await server.inject(event.roomPayload(PEER_A, ROOM, NAME, TEXT));
    const entry = page.locator('#chatList .chat-item').filter({ hasText: '#"><script>' });
    await entry.waitFor();
    assert.equal(await entry.locator('.cn').textContent(), `#${ROOM}`);
    await entry.click();
    assert.equal(await page.textContent('#cName'), `#${ROOM}`);
    assert.equal(await page.locator('#msgArea .m.in .who').textContent(), NAME);
    assert.equal(await page.locator('#msgArea .m.in .txt').textContent(), TEXT);

    // A reply carries the room name back unchanged.
    await type(page, TEXT);
    const reply = await server.nextCommand('send_direct');
    assert.equal(reply.request.payload, roomPayload(ROOM, null, TEXT));

    const injected = await page.evaluate(() => document.querySelectorAll('#chatList script, #msgArea script, body img, body b').length);
    assert.equal(injected, 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(t.errors, []);
  } finally {
    await t.done();
  }
});

test('a restarted server on the same port: Offline, then reconnected with chats kept and its own people list', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openReal({ peers: [PEER_A] });
  let restarted;
  try {
    const { page, server } = t;
    await server.inject(event.roomPayload(PEER_A, 'dev', 'alice', 'before the restart'));
    await page.locator('#chatList .chat-item[data-id="dev"]').waitFor();
    await page.click('#chatList .chat-item[data-id="dev"]');

    await server.stop();
    await page.waitForFunction(() => document.getElementById('connStatus').textContent === 'Offline');
    assert.ok(await page.locator('#dot').evaluate((e) => e.classList.contains('off')));
    restarted = await startRealServer({ peer_id: SELF, port: server.port });
    await restarted.inject(event.peerDiscovered(PEER_B));
    // The page retries 3 s after the drop; allow a second attempt on top.
    await page.waitForFunction(() => document.getElementById('connStatus').textContent === 'Connected', null, { timeout: 10000 });

    assert.equal(await page.locator('#chatList .chat-item').count(), 2);
    assert.equal(await page.textContent('#cName'), '#dev');
    assert.equal(await page.locator('#msgArea .m.in .txt').textContent(), 'before the restart');
    // The list is the new server's: A, which it does not know, is gone.
    await page.waitForFunction((b) => [...document.querySelectorAll('#peopleList .person')].some((e) => e.dataset.id === b), PEER_B);
    assert.deepEqual(await page.$$eval('#peopleList .person', (els) => els.map((e) => e.dataset.id)), [PEER_B]);
    await type(page, 'after');
    const sent = await restarted.nextCommand('send_direct');
    assert.equal(sent.peer, PEER_B);
    assert.equal(sent.request.payload, roomPayload('dev', null, 'after'));
  } finally {
    await t.context.close();
    await restarted?.stop();
    await t.server.stop();
  }
});
