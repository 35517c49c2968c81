// Keyboard-only use: both dialogs are worked with Tab, Enter and Space alone, also
// with a chat open behind them, while a typed character outside a field still
// starts a message.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, TEST_TIMEOUT_MS } from '../harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// The focused element by id, else by its text.
const focused = (page) => page.evaluate(() => document.activeElement.id || document.activeElement.textContent.trim());
const isOpen = (page, id) => page.locator(`#${id}`).evaluate((e) => e.classList.contains('open'));

test('the New Group dialog is opened, filled, confirmed and cancelled from the keyboard alone', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openPage(browser);
  try {
    const { page, client } = t;
    const key = (k) => page.keyboard.press(k);
    // No chat open yet: search field, then the New Group button.
    await key('Tab');
    await key('Tab');
    assert.equal(await focused(page), '+ New Group');
    await key('Enter');
    assert.ok(await isOpen(page, 'modal'));
    assert.equal(await focused(page), 'grpName');
    await page.keyboard.type('Dev Ops');
    await key('Tab');
    assert.equal(await focused(page), 'Cancel');
    await key('Tab');
    assert.equal(await focused(page), 'Create');
    await key('Enter');
    assert.equal((await client.nextAction('join_room')).text, '{"action":"join_room","room":"devops"}');
    assert.ok(!(await isOpen(page, 'modal')));
    assert.equal(await page.textContent('#cName'), '#devops');
    assert.equal(await focused(page), 'inp');

    // Now with a chat open behind the dialog, and Space instead of Enter.
    await key('Shift+Tab');
    assert.equal(await focused(page), '+ New Group');
    await key('Space');
    assert.ok(await isOpen(page, 'modal'));
    await page.keyboard.type('ops');
    await key('Tab');
    await key('Tab');
    assert.equal(await focused(page), 'Create');
    await key('Space');
    assert.equal((await client.nextAction('join_room')).text, '{"action":"join_room","room":"ops"}');
    assert.equal(await page.textContent('#cName'), '#ops');

    // Cancel closes it and creates nothing.
    await key('Shift+Tab');
    await key('Enter');
    assert.ok(await isOpen(page, 'modal'));
    await key('Tab');
    assert.equal(await focused(page), 'Cancel');
    await key('Enter');
    assert.ok(!(await isOpen(page, 'modal')));
    assert.equal(await page.locator('#chatList .chat-item').count(), 3);
    assert.equal(await page.textContent('#cName'), '#ops');

    // Outside a dialog a typed character still goes to the message input.
    await page.click('#cName');
    await page.keyboard.type('hi');
    assert.equal(await focused(page), 'inp');
    assert.equal(await page.inputValue('#inp'), 'hi');
  } finally {
    await t.done();
  }
});

test('the welcome dialog refuses, then registers a name from the keyboard alone, over an open chat', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openPage(browser, { registered: false });
  try {
    const { page, client } = t;
    const key = (k) => page.keyboard.press(k);
    await page.waitForFunction(() => document.activeElement.id === 'welcomeName');
    // A chat open behind the dialog, its input where a stray key could land.
    await page.evaluate(() => { openChat('global'); document.getElementById('welcomeName').focus(); });
    await page.keyboard.type('Bo');
    await key('Enter');
    assert.ok(await isOpen(page, 'welcomeModal'), 'a two-letter name is refused');
    await page.keyboard.type('b');
    await key('Tab');
    assert.equal(await focused(page), 'Skip for now');
    await key('Tab');
    assert.equal(await focused(page), 'Join the network');
    await key('Enter');
    assert.equal((await client.nextAction('register')).text, '{"action":"register","name":"bob"}');
    assert.ok(!(await isOpen(page, 'welcomeModal')));
    assert.equal(await page.evaluate(() => localStorage.getItem('vorn_registered')), '1');
  } finally {
    await t.done();
  }
});

test('the welcome dialog is skipped with Space on its button', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openPage(browser, { registered: false });
  try {
    const { page } = t;
    await page.waitForFunction(() => document.activeElement.id === 'welcomeName');
    await page.evaluate(() => { openChat('global'); document.getElementById('welcomeName').focus(); });
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'Skip for now');
    await page.keyboard.press('Space');
    assert.ok(!(await isOpen(page, 'welcomeModal')));
    assert.equal(await page.evaluate(() => localStorage.getItem('vorn_registered')), '1');
  } finally {
    await t.done();
  }
});
