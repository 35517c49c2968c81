// Screenshots at 1200 x 800 for a human look: welcome dialog, a group chat, a direct chat.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, screenshot, PEER_A, PEER_B, TEST_TIMEOUT_MS } from '../harness.mjs';
import { msg } from '../fixture_server.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

test('screenshot: welcome dialog', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openPage(browser, { registered: false });
  try {
    await t.page.waitForFunction(() => document.activeElement?.id === 'welcomeName');
    await screenshot(t.page, 'welcome');
  } finally {
    await t.done();
  }
});

test('screenshot: group chat with two peers and a direct chat', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openPage(browser, { fixture: { peers: [PEER_A, PEER_B] } });
  try {
    const { page, client } = t;
    await page.clock.setFixedTime(new Date('2024-03-01T14:32:00'));
    client.send(msg.peerRenamed(PEER_A, 'alice.vorn'));
    client.send(msg.roomMessage('global', PEER_A, 'alice', 'Hi everyone! Is anyone else on the new build?'));
    client.send(msg.roomMessage('global', PEER_B, null, 'Yes, running it since this morning. Discovery found you in a second.'));
    client.send(msg.roomMessage('design', PEER_B, null, 'Mock-ups are in the shared folder'));
    client.send(msg.dmReceived(PEER_A, 'Can you review my change before lunch?'));
    await page.locator(`#chatList .chat-item[data-id="dm:${PEER_A}"]`).waitFor();
    await page.click('#chatList .chat-item[data-id="global"]');
    await page.fill('#inp', 'Same here, works well. A longer line to show how a bubble wraps when the text runs past the width a bubble may take.');
    await page.press('#inp', 'Enter');
    await client.nextAction('room_message');
    client.send(msg.roomMessage('global', PEER_A, 'alice', 'Great 🎉'));
    await page.locator('#msgArea .m.in').nth(2).waitFor();
    await page.waitForTimeout(300); // let the bubbles' pop-in finish before the picture
    await screenshot(page, 'group_chat');
    const width = await page.evaluate(() => {
      const area = document.getElementById('msgArea');
      const widest = Math.max(...[...area.querySelectorAll('.m')].map((m) => m.getBoundingClientRect().width));
      return widest / (area.clientWidth - 120);
    });
    assert.ok(width <= 0.65 + 1e-6, `widest bubble is ${width} of the area`);

    await page.click(`#chatList .chat-item[data-id="dm:${PEER_A}"]`);
    await page.fill('#inp', 'Sure, send me the link.');
    await page.press('#inp', 'Enter');
    await client.nextAction('dm');
    await page.waitForTimeout(300);
    await screenshot(page, 'direct_chat');
  } finally {
    await t.done();
  }
});
