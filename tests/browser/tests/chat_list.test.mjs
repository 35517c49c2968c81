// The chat list: its order, previews, unread badges and the search filter.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, chatEntries, SELF, PEER_A, PEER_B, TEST_TIMEOUT_MS } from '../harness.mjs';
import { msg } from '../fixture_server.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const at = (hhmm) => new Date(`2024-03-01T${hhmm}:00`);
async function arrive(page, client, time, room, text) {
  await page.clock.setFixedTime(at(time));
  const before = await page.evaluate((r) => chats.get(r)?.msgs.length ?? 0, room);
  client.send(msg.roomMessage(room, PEER_A, 'alice', text));
  await page.waitForFunction(([r, n]) => (chats.get(r)?.msgs.length ?? 0) > n, [room, before]);
}

test('order: unread count first, then the later time text; chats without messages last', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openPage(browser);
  try {
    const { page, client } = t;
    await arrive(page, client, '10:00', 'a', 'first');
    await arrive(page, client, '10:05', 'b', 'later');
    await arrive(page, client, '10:01', 'c', 'one');
    await arrive(page, client, '10:01', 'c', 'two');
    client.send(msg.roomMessage('d', SELF, null, 'own echo'));
    await page.locator('#chatList .chat-item[data-id="d"]').waitFor();
    const ids = async () => (await chatEntries(page)).map((c) => c.id);
    const order = await ids();
    assert.deepEqual(order.slice(0, 3), ['c', 'b', 'a']);
    assert.deepEqual(order.slice(3).sort(), ['d', 'global']);

    // Opening clears the badge; a read chat with a time still comes before the empty ones.
    await page.click('#chatList .chat-item[data-id="c"]');
    const entries = await chatEntries(page);
    assert.deepEqual(entries.map((c) => [c.id, c.badge]).slice(0, 3), [['b', '1'], ['a', '1'], ['c', null]]);
    assert.ok(entries.find((c) => c.id === 'c').active);
    assert.equal(entries.filter((c) => c.active).length, 1);
  } finally {
    await t.done();
  }
});

test('previews are cut to 35 UTF-16 units and stay on one line', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openPage(browser);
  try {
    const { page, client } = t;
    const long = 'The quick brown fox jumps over the lazy dog, twice over and again';
    await arrive(page, client, '09:00', 'long', long);
    const entry = (await chatEntries(page)).find((c) => c.id === 'long');
    assert.equal(entry.preview, long.slice(0, 35));
    const style = await page.locator('#chatList .chat-item[data-id="long"] .chat-preview')
      .evaluate((e) => { const s = getComputedStyle(e); return [s.whiteSpace, s.textOverflow, s.overflow]; });
    assert.deepEqual(style, ['nowrap', 'ellipsis', 'hidden']);
    // The full text is kept for the bubble itself.
    await page.click('#chatList .chat-item[data-id="long"]');
    assert.equal(await page.locator('#msgArea .m.in .txt').textContent(), long);
  } finally {
    await t.done();
  }
});

test('search hides entries whose text lacks the query until the next redraw', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openPage(browser);
  try {
    const { page, client } = t;
    await arrive(page, client, '11:00', 'alpha', 'apples');
    await arrive(page, client, '11:00', 'beta', 'bananas');
    client.send(msg.dmReceived(PEER_B, 'cherries'));
    await page.locator(`#chatList .chat-item[data-id="dm:${PEER_B}"]`).waitFor();
    const visible = async () => (await chatEntries(page)).filter((c) => c.visible).map((c) => c.id).sort();
    for (const [query, expected] of [
      ['ALPHA', ['alpha']],          // case-insensitive, name
      ['banan', ['beta']],           // preview
      ['welcome', ['global']],       // the initial preview
      ['\u{1F464}', [`dm:${PEER_B}`]], // the direct chat's avatar character
      ['zzz', []],
      ['', ['alpha', 'beta', `dm:${PEER_B}`, 'global']],
    ]) {
      await page.fill('#searchBox', query);
      assert.deepEqual(await visible(), [...expected].sort(), `query "${query}"`);
    }
    await page.fill('#searchBox', 'zzz');
    assert.deepEqual(await visible(), []);
    await arrive(page, client, '11:01', 'alpha', 'more');
    assert.equal((await visible()).length, 4);
    assert.equal(await page.inputValue('#searchBox'), 'zzz');
  } finally {
    await t.done();
  }
});

test('a key pressed outside a text field moves the focus to the message input', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openPage(browser);
  try {
    const { page } = t;
    await page.click('#chatList .chat-item[data-id="global"]');
    await page.click('#cName'); // focus leaves the input
    assert.notEqual(await page.evaluate(() => document.activeElement.id), 'inp');
    await page.keyboard.press('Control+a');
    assert.notEqual(await page.evaluate(() => document.activeElement.id), 'inp');
    await page.keyboard.press('h');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'inp');
    await page.click('#searchBox');
    await page.keyboard.type('x');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'searchBox');
  } finally {
    await t.done();
  }
});
