// The people list: discovery, renames, departures and the direct chat a click opens.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, PEER_A, PEER_B, PEER_C, TEST_TIMEOUT_MS } from '../harness.mjs';
import { msg } from '../fixture_server.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const people = (page) => page.locator('#peopleList .person').allTextContents();
const waitCount = (page, n) => page.waitForFunction((n) => document.getElementById('pCount').textContent === String(n), n);

test('discovered, renamed and disconnected peers keep the list and its count right', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openPage(browser, { fixture: { peers: [PEER_A] } });
  try {
    const { page, client } = t;
    await waitCount(page, 1);
    assert.deepEqual(await people(page), [PEER_A.slice(0, 12)]);

    client.send(msg.peerDiscovered(PEER_B, `${PEER_B.slice(0, 12)}...`));
    client.send(msg.peerDiscovered(PEER_B, 'second.vorn')); // a repeat keeps the first text
    client.send(msg.peerDiscovered(PEER_C, ''));             // empty display: the id's first 12
    await waitCount(page, 3);
    assert.deepEqual(await people(page), [PEER_A.slice(0, 12), `${PEER_B.slice(0, 12)}...`, PEER_C.slice(0, 12)]);

    client.send(msg.peerRenamed(PEER_B, 'bob.vorn'));
    client.send(msg.peerRenamed('12D3KooWNobody', 'ghost.vorn')); // unknown id: ignored
    await page.waitForFunction(() => document.getElementById('peopleList').textContent.includes('bob.vorn'));
    assert.deepEqual(await people(page), [PEER_A.slice(0, 12), 'bob.vorn', PEER_C.slice(0, 12)]);

    client.send(msg.peerDisconnected('12D3KooWNobody'));
    client.send(msg.peerDisconnected(PEER_A));
    await waitCount(page, 2);
    assert.deepEqual(await people(page), ['bob.vorn', PEER_C.slice(0, 12)]);

    client.send(msg.peerDisconnected(PEER_B));
    client.send(msg.peerDisconnected(PEER_C));
    await waitCount(page, 0);
    assert.deepEqual(await people(page), ['Discovering...']);
    const italic = await page.locator('#peopleList .person').evaluate((e) => getComputedStyle(e).fontStyle);
    assert.equal(italic, 'italic');
  } finally {
    await t.done();
  }
});

test('a click on a person opens the direct chat named after the peer; a line there sends "dm"', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openPage(browser, { fixture: { peers: [PEER_A, PEER_B] } });
  try {
    const { page, client } = t;
    await waitCount(page, 2);
    client.send(msg.peerRenamed(PEER_B, 'bob.vorn'));
    await page.waitForFunction(() => document.getElementById('peopleList').textContent.includes('bob.vorn'));
    await page.click('#peopleList .person:has-text("bob.vorn")');
    assert.equal(await page.textContent('#cName'), 'bob.vorn');
    assert.equal(await page.textContent('#cSub'), 'Encrypted DM');
    assert.equal(await page.textContent('#cAva'), 'B');
    assert.deepEqual(await page.locator('#msgArea .m').allTextContents(), ['Messages are end-to-end encrypted']);
    const entry = page.locator(`#chatList .chat-item[data-id="dm:${PEER_B}"]`);
    assert.ok(await entry.evaluate((e) => e.classList.contains('active')));
    assert.equal(await entry.locator('.ava').textContent(), '\u{1F464}');

    await page.keyboard.type('hi bob'); // the input has the focus after opening
    await page.keyboard.press('Enter');
    const dm = await client.nextAction('dm');
    assert.equal(dm.text, JSON.stringify({ action: 'dm', peer_id: PEER_B, text: 'hi bob' }));
    const out = page.locator('#msgArea .m.out');
    assert.equal(await out.locator('.txt').textContent(), 'hi bob');
    assert.equal(await out.locator('.who').count(), 0);
    assert.equal(await page.inputValue('#inp'), '');

    // Group subtitle counts the peer records at the time the chat is opened.
    await page.click('#chatList .chat-item[data-id="global"]');
    assert.equal(await page.textContent('#cSub'), '2 online');
  } finally {
    await t.done();
  }
});

// The direct-chat avatar is U+1F464; without a font that has it, a box is drawn instead.
test('the direct-chat avatar is drawn from a colour emoji font', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openPage(browser, { fixture: { peers: [PEER_A] } });
  try {
    const { page } = t;
    await waitCount(page, 1);
    await page.click('#peopleList .person');
    const selector = `#chatList .chat-item[data-id="dm:${PEER_A}"] .ava`;
    await page.locator(selector).waitFor();
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const { root } = await cdp.send('DOM.getDocument');
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
    assert.ok(fonts.some((f) => /emoji/i.test(f.familyName) && f.glyphCount > 0),
      `fonts used: ${JSON.stringify(fonts)} (scripts/setup.sh installs fonts-noto-color-emoji)`);
  } finally {
    await t.done();
  }
});
