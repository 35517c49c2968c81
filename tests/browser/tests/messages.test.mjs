// Application messages that create chats and bubbles, and the lines the user sends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, chatEntries, SELF, PEER_A, PEER_B, TEST_TIMEOUT_MS } from '../harness.mjs';
import { msg } from '../fixture_server.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Messages are handled in order, so once a later peer shows up every earlier message was handled.
async function barrier(page, client, n) {
  const id = `12D3KooWBarrier${n}`;
  client.send(msg.peerDiscovered(id, `barrier${n}`));
  await page.waitForFunction((d) => document.getElementById('peopleList').textContent.includes(d), `barrier${n}`);
}

test('a room message for an unknown room creates "#room" at the top with one unread', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openPage(browser);
  try {
    const { page, client } = t;
    client.send(msg.roomMessage('dev', PEER_A, 'alice', 'hello devs'));
    await page.locator('#chatList .chat-item[data-id="dev"]').waitFor();
    const [top, second] = await chatEntries(page);
    assert.deepEqual([top.id, top.name, top.preview, top.badge], ['dev', '#dev', 'hello devs', '1']);
    assert.equal(second.id, 'global');
    await page.click('#chatList .chat-item[data-id="dev"]');
    const bubble = page.locator('#msgArea .m.in');
    assert.equal(await bubble.locator('.who').textContent(), 'alice');
    assert.equal(await bubble.locator('.txt').textContent(), 'hello devs');
    assert.match(await bubble.locator('.when').textContent(), /\d\d/);
    assert.equal((await chatEntries(page))[0].badge, null);
  } finally {
    await t.done();
  }
});

test('sender texts fall back from sender_name to the id\'s first 12 characters to "?"; a missing room is global', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openPage(browser);
  try {
    const { page, client } = t;
    await page.click('#chatList .chat-item[data-id="global"]');
    client.send(msg.roomMessage(null, PEER_A, null, 'one'));
    client.send(msg.roomMessage('', PEER_B, '', 'two'));
    client.send({ type: 'room_message', sender: null, sender_name: null, text: 'three' });
    client.send({ type: 'room_message', room: 'global', sender: PEER_A, sender_name: 'al', text: 42 });
    await page.locator('#msgArea .m.in').nth(3).waitFor();
    const who = await page.locator('#msgArea .m.in .who').allTextContents();
    assert.deepEqual(who, [PEER_A.slice(0, 12), PEER_B.slice(0, 12), '?', 'al']);
    assert.deepEqual(await page.locator('#msgArea .m.in .txt').allTextContents(), ['one', 'two', 'three', '42']);
    // Drawn at once in the open chat, never counted as unread.
    assert.equal((await chatEntries(page)).find((c) => c.id === 'global').badge, null);
    assert.equal(await page.locator('#chatList .chat-item').count(), 1);
  } finally {
    await t.done();
  }
});

test('a room message from the own id creates the chat but adds no message', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openPage(browser);
  try {
    const { page, client } = t;
    client.send(msg.roomMessage('mine', SELF, 'me', 'echo of my own line'));
    await barrier(page, client, 1);
    const mine = (await chatEntries(page)).find((c) => c.id === 'mine');
    assert.deepEqual([mine.name, mine.preview, mine.badge, mine.time], ['#mine', '', null, '']);
  } finally {
    await t.done();
  }
});

test('dm_received creates the direct chat; own lines go out as "dm" there and as "room_message" in a group', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openPage(browser);
  try {
    const { page, client } = t;
    client.send(msg.dmReceived(PEER_A, 'psst'));
    client.send(msg.dmReceived(PEER_A, 'again'));
    const entry = page.locator(`#chatList .chat-item[data-id="dm:${PEER_A}"]`);
    await entry.locator('.badge').filter({ hasText: '2' }).waitFor();
    assert.equal(await entry.locator('.cn').textContent(), PEER_A.slice(0, 12));
    await entry.click();
    assert.deepEqual(await page.locator('#msgArea .m.in .txt').allTextContents(), ['psst', 'again']);
    assert.equal(await page.locator('#msgArea .m.in .who').count(), 0); // direct chats show no sender line

    await page.fill('#inp', '  back at you  ');
    await page.click('.send');
    assert.equal((await client.nextAction('dm')).text, JSON.stringify({ action: 'dm', peer_id: PEER_A, text: 'back at you' }));

    await page.click('#chatList .chat-item[data-id="global"]');
    await page.fill('#inp', 'to everyone');
    await page.press('#inp', 'Enter');
    assert.equal((await client.nextAction('room_message')).text, '{"action":"room_message","room":"global","text":"to everyone"}');
    assert.equal(await page.locator('#msgArea .m.out .txt').textContent(), 'to everyone');
    // Whitespace-only lines send nothing.
    await page.fill('#inp', '   ');
    await page.press('#inp', 'Enter');
    client.send(msg.dmSent('back at you')); // ignored
    await page.fill('#inp', 'next');
    await page.press('#inp', 'Enter');
    assert.equal((await client.nextAction()).text, '{"action":"room_message","room":"global","text":"next"}');
  } finally {
    await t.done();
  }
});

test('"/register Alice Smith" sends register with "alice" and shows nothing', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openPage(browser);
  try {
    const { page, client } = t;
    await page.click('#chatList .chat-item[data-id="global"]');
    await page.fill('#inp', '/register Alice Smith');
    await page.press('#inp', 'Enter');
    assert.equal((await client.nextAction()).text, '{"action":"register","name":"alice"}');
    assert.equal(await page.inputValue('#inp'), '');
    assert.equal(await page.locator('#msgArea .m').count(), 1); // the opening system line only
    assert.equal((await chatEntries(page))[0].preview, 'Welcome to VORN');
    client.send(msg.nameRegistered('alice'));
    await page.locator('#msgArea .m.sys', { hasText: 'Registered: alice.vorn' }).waitFor();
  } finally {
    await t.done();
  }
});

test('New Group: "My Room!" becomes #myroom; an existing id adds no chat but still joins and opens', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openPage(browser);
  try {
    const { page, client } = t;
    await page.click('text=+ New Group');
    assert.ok(await page.locator('#modal').isVisible());
    assert.equal(await page.evaluate(() => document.activeElement.id), 'grpName');
    await page.fill('#grpName', '!!!');
    await page.click('#modal .mbtn.ok');
    assert.ok(await page.locator('#modal').isVisible()); // nothing left of the name
    await page.fill('#grpName', 'My Room!');
    await page.press('#grpName', 'Enter');
    assert.equal((await client.nextAction()).text, '{"action":"join_room","room":"myroom"}');
    assert.ok(!(await page.locator('#modal').isVisible()));
    assert.equal(await page.textContent('#cName'), '#myroom');
    assert.equal(await page.textContent('#cAva'), 'M');

    await page.click('text=+ New Group');
    assert.equal(await page.inputValue('#grpName'), '');
    await page.fill('#grpName', 'global');
    await page.click('#modal .mbtn.ok');
    assert.equal((await client.nextAction()).text, '{"action":"join_room","room":"global"}');
    assert.equal(await page.textContent('#cName'), '#global');
    assert.equal(await page.locator('#chatList .chat-item').count(), 2);

    await page.click('text=+ New Group');
    await page.click('#modal .mbtn.no');
    assert.ok(!(await page.locator('#modal').isVisible()));
  } finally {
    await t.done();
  }
});

test('an unreadable or failing application message is dropped and the next one still works', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openPage(browser);
  try {
    const { page, client } = t;
    const logged = [];
    page.on('console', (m) => { if (m.type() === 'error') logged.push(m.text()); });
    client.sendRaw('not json');
    client.sendRaw('null');
    client.sendRaw('{"type":"name_resolved","name":"x","peer_id":"y"}');
    client.sendRaw('{"type":"unknown"}');
    await barrier(page, client, 2);
    assert.equal(logged.length, 2);
    assert.deepEqual(t.errors, []);
  } finally {
    await t.done();
  }
});

test('a "dm:" room cannot write into a direct chat', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openPage(browser);
  try {
    const { page, client } = t;
    client.send(msg.dmReceived(PEER_A, 'real dm'));
    client.send(msg.roomMessage(`dm:${PEER_A}`, PEER_B, PEER_A.slice(0, 12), 'forged'));
    await barrier(page, client, 3);
    const dm = (await chatEntries(page)).filter((c) => c.id.startsWith('dm:'));
    assert.deepEqual(dm.map((c) => [c.id, c.preview, c.badge]), [[`dm:${PEER_A}`, 'real dm', '1']]);
  } finally {
    await t.done();
  }
});
