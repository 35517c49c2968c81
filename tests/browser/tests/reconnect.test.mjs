// A lost connection: the page says so, keeps its chats and comes back 3 s later.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, waitUntil, PEER_A, PEER_B, PEER_C, TEST_TIMEOUT_MS } from '../harness.mjs';
import { msg } from '../fixture_server.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const status = (page) => page.textContent('#connStatus');

test('a dropped connection shows Offline, reconnects, rejoins global and keeps chats and peers', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openPage(browser);
  try {
    const { page, client, fixture } = t;
    // As the application does: a peer announced live is in the list it greets the next page with.
    fixture.state.peers = [PEER_A];
    client.send(msg.peerDiscovered(PEER_A, 'alice.vorn'));
    client.send(msg.roomMessage('dev', PEER_A, 'alice', 'before the drop'));
    await page.locator('#chatList .chat-item[data-id="dev"]').waitFor();
    await page.click('#chatList .chat-item[data-id="dev"]');

    client.drop();
    await page.waitForFunction(() => document.getElementById('connStatus').textContent === 'Offline');
    assert.ok(await page.locator('#dot').evaluate((e) => e.classList.contains('off')));
    const back = await fixture.nextClient(6000);
    assert.equal((await back.nextAction('join_room', 2000)).text, '{"action":"join_room","room":"global"}');
    await page.waitForFunction(() => document.getElementById('connStatus').textContent === 'Connected');
    assert.ok(!(await page.locator('#dot').evaluate((e) => e.classList.contains('off'))));

    assert.equal(await page.locator('#chatList .chat-item').count(), 2);
    assert.equal(await page.textContent('#cName'), '#dev');
    assert.equal(await page.locator('#msgArea .m.in .txt').textContent(), 'before the drop');
    assert.equal(await page.textContent('#pCount'), '1');
    // The new connection is the one used from now on.
    await page.fill('#inp', 'after');
    await page.press('#inp', 'Enter');
    assert.equal((await back.nextAction('room_message')).action.text, 'after');
  } finally {
    await t.done();
  }
});

test('attempts go on 3 s apart while the server refuses, and one succeeds once it is back', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openPage(browser);
  try {
    const { page, client, fixture } = t;
    fixture.state.refusing = true;
    client.drop();
    await page.waitForFunction(() => document.getElementById('connStatus').textContent === 'Offline');
    // The first retry is refused; the page must go on and schedule another one.
    await waitUntil(() => fixture.state.refused >= 1, 6000, 'a refused attempt');
    await page.waitForFunction(() => document.getElementById('connStatus').textContent === 'Offline');
    assert.equal(fixture.state.refused, 1);
    assert.equal(await status(page), 'Offline');
    fixture.state.refusing = false;
    const back = await fixture.nextClient(6000);
    await back.nextAction('join_room', 2000);
    await page.waitForFunction(() => document.getElementById('connStatus').textContent === 'Connected');
  } finally {
    await t.done();
  }
});

const people = (page) => page.locator('#peopleList .person').allTextContents();
const waitCount = (page, n) => page.waitForFunction((n) => document.getElementById('pCount').textContent === String(n), n);

test('a page cut off while peers leave, arrive and are renamed shows, once back, what a fresh page shows', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openPage(browser, { fixture: { peers: [PEER_A, PEER_B] } });
  let fresh;
  try {
    const { page, client, fixture } = t;
    await waitCount(page, 2);
    client.send(msg.peerRenamed(PEER_B, 'bob.vorn'));
    client.send(msg.dmReceived(PEER_A, 'before the cut'));
    await page.locator(`#chatList .chat-item[data-id="dm:${PEER_A}"]`).waitFor();
    assert.deepEqual(await people(page), [PEER_A.slice(0, 12), 'bob.vorn']);

    // While the page is away A leaves, C arrives, and the greeting names B by its bare id.
    fixture.state.peers = [PEER_B, PEER_C];
    client.drop();
    await page.waitForFunction(() => document.getElementById('connStatus').textContent === 'Offline');
    const back = await fixture.nextClient(6000);
    await back.nextAction('join_room', 2000);
    await page.waitForFunction(() => document.getElementById('connStatus').textContent === 'Connected');
    await page.waitForFunction((c) => document.getElementById('peopleList').textContent.includes(c), PEER_C.slice(0, 12));
    assert.deepEqual(await people(page), [PEER_B.slice(0, 12), PEER_C.slice(0, 12)]);
    assert.equal(await page.textContent('#pCount'), '2');

    fresh = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    await fresh.addInitScript(() => localStorage.setItem('vorn_registered', '1'));
    const other = await fresh.newPage();
    await other.goto(fixture.url);
    await waitCount(other, 2);
    assert.deepEqual(await people(other), await people(page));

    // Chats and their messages stay.
    await page.click(`#chatList .chat-item[data-id="dm:${PEER_A}"]`);
    assert.equal(await page.locator('#msgArea .m.in .txt').textContent(), 'before the cut');
    assert.deepEqual(t.errors, []);
  } finally {
    await fresh?.close();
    await t.done();
  }
});
