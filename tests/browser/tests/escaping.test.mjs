// Texts from peers are shown literally and never run as markup or script.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, chatEntries, PEER_A, TEST_TIMEOUT_MS } from '../harness.mjs';
import { msg } from '../fixture_server.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const ROOM = '<img src=x onerror=window.__pwned=1>';
const TEXT = '"><script>window.__pwned=1</script>';
const NAME = `'"><svg onload=window.__pwned=1>&amp;\u00a0`;

test('hostile room names, sender names, texts and displays are shown literally and run nothing', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openPage(browser);
  try {
    const { page, client } = t;
    client.send(msg.peerDiscovered(PEER_A, NAME));
    client.send(msg.roomMessage(ROOM, PEER_A, NAME, TEXT));
    client.send({ type: 'dm_received', from: `${PEER_A}"><b>`, from_name: NAME, text: TEXT });
    client.send(msg.roomMessage('__proto__', PEER_A, 'x', 'proto room'));
    client.send(msg.roomMessage('constructor', PEER_A, 'x', 'ctor room'));
    await page.locator('#chatList .chat-item[data-id="constructor"]').waitFor();

    const entries = await chatEntries(page);
    const room = entries.find((c) => c.id === ROOM);
    assert.deepEqual([room.name, room.preview], [`#${ROOM}`, TEXT.slice(0, 35)]);
    assert.ok(entries.find((c) => c.id === '__proto__'));
    assert.equal(await page.textContent('#peopleList'), NAME);

    // Opening through the list works for any id, including markup.
    await page.locator('#chatList .chat-item').filter({ hasText: '#<img' }).click();
    assert.equal(await page.textContent('#cName'), `#${ROOM}`);
    assert.equal(await page.textContent('#cAva'), '<');
    assert.equal(await page.locator('#msgArea .m.in .who').textContent(), NAME);
    assert.equal(await page.locator('#msgArea .m.in .txt').textContent(), TEXT);
    await page.fill('#inp', 'reply');
    await page.press('#inp', 'Enter');
    assert.equal((await client.nextAction('room_message')).text, JSON.stringify({ action: 'room_message', room: ROOM, text: 'reply' }));

    await page.locator('#chatList .chat-item').filter({ hasText: '\u{1F464}' }).click();
    assert.equal(await page.textContent('#cName'), NAME);
    await page.locator('#peopleList .person').click();
    assert.equal(await page.textContent('#cName'), NAME);
    await page.locator('#chatList .chat-item[data-id="__proto__"]').click();
    assert.equal(await page.locator('#msgArea .m.in .txt').textContent(), 'proto room');

    const injected = await page.evaluate(() => document.querySelectorAll('body img, body svg, body b, #chatList script, #msgArea script').length);
    assert.equal(injected, 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(t.errors, []);
  } finally {
    await t.done();
  }
});

test('esc turns &, <, > and the no-break space into entities', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openPage(browser);
  try {
    const out = await t.page.evaluate(() => [esc('a&b<c>d\u00a0"\''), esc(null), esc(5)]);
    assert.deepEqual(out, ['a&amp;b&lt;c&gt;d&nbsp;"\'', '', '5']);
  } finally {
    await t.done();
  }
});
