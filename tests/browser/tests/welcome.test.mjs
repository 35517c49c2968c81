// The welcome dialog's name rule and the registration it sends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, TEST_TIMEOUT_MS } from '../harness.mjs';
import { msg } from '../fixture_server.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const borderOf = (page) => page.locator('#welcomeName').evaluate((e) => getComputedStyle(e).borderTopColor);

test('a name shorter than three kept characters is refused with a red border', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openPage(browser, { registered: false });
  try {
    const { page, client } = t;
    for (const typed of ['ab', '', '  ', '!!!', 'a_b']) {
      await page.fill('#welcomeName', typed);
      await page.click('text=Join the network');
      assert.equal(await borderOf(page), 'rgb(255, 107, 107)', `border after "${typed}"`);
      assert.ok(await page.locator('#welcomeModal').isVisible(), `dialog open after "${typed}"`);
    }
    assert.equal(await page.evaluate(() => localStorage.getItem('vorn_registered')), null);
    // Only a later accepted name reaches the application.
    await page.fill('#welcomeName', 'abc');
    await page.press('#welcomeName', 'Enter');
    const reg = await client.nextAction('register');
    assert.equal(reg.text, '{"action":"register","name":"abc"}');
    assert.deepEqual(client.raw, ['{"action":"join_room","room":"global"}', '{"action":"register","name":"abc"}']);
  } finally {
    await t.done();
  }
});

for (const [typed, sent] of [['Bob_Smith!', 'bobsmith'], ['ab-1', 'ab-1'], ['  Zoë-42 ', 'zo-42']]) {
  test(`"${typed}" is registered as "${sent}" and closes the dialog for good`, { timeout: TEST_TIMEOUT_MS }, async () => {
    const t = await openPage(browser, { registered: false });
    try {
      const { page, client } = t;
      await page.fill('#welcomeName', typed);
      await page.click('text=Join the network');
      const reg = await client.nextAction('register');
      assert.equal(reg.text, JSON.stringify({ action: 'register', name: sent }));
      assert.ok(!(await page.locator('#welcomeModal').isVisible()));
      assert.equal(await page.evaluate(() => localStorage.getItem('vorn_registered')), '1');
    } finally {
      await t.done();
    }
  });
}

test('name_registered shows "Registered: <name>.vorn" in the open chat only, and sets the own name', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openPage(browser);
  try {
    const { page, client } = t;
    // No chat open yet: nothing is shown anywhere.
    client.send(msg.nameRegistered('early'));
    await page.click('#chatList .chat-item[data-id="global"]');
    client.send(msg.nameRegistered('bobsmith'));
    const sys = page.locator('#msgArea .m.sys');
    await sys.nth(1).waitFor();
    assert.deepEqual(await sys.allTextContents(), ['All messages are encrypted and peer-to-peer', 'Registered: bobsmith.vorn']);
    // Own room messages now carry the registered name as their stored sender.
    await page.fill('#inp', 'hello');
    await page.press('#inp', 'Enter');
    await client.nextAction('room_message');
    assert.equal(await page.evaluate(() => chats.get('global').msgs.at(-1).who), 'bobsmith');
  } finally {
    await t.done();
  }
});
