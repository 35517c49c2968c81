// Start-up of the chat page: initial document state, the welcome dialog and the first connection.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, SELF, TEST_TIMEOUT_MS } from '../harness.mjs';
import { startFixture } from '../fixture_server.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

test('initial document: global chat, empty state, no peers, nothing fetched but the page and its socket', { timeout: TEST_TIMEOUT_MS }, async () => {
  const fixture = await startFixture({ identity: { peer_id: SELF, name: null } });
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  try {
    await context.addInitScript(() => localStorage.setItem('vorn_registered', '1'));
    const page = await context.newPage();
    const requests = [];
    page.on('request', (r) => requests.push(r.url()));
    await page.goto(fixture.url);
    await fixture.nextClient();
    assert.equal(await page.title(), 'VORN Chat — Powered by VORN Protocol');
    const global = page.locator('#chatList .chat-item[data-id="global"]');
    assert.equal(await global.locator('.chat-name .cn').textContent(), '#global');
    assert.equal(await global.locator('.chat-preview').textContent(), 'Welcome to VORN');
    assert.equal(await page.locator('#chatList .chat-item').count(), 1);
    assert.ok(await page.locator('#emptyState').isVisible());
    assert.ok(!(await page.locator('#chatView').isVisible()));
    assert.equal(await page.textContent('#pCount'), '0');
    assert.equal(await page.textContent('#peopleList'), 'Discovering...');
    assert.ok(!(await page.locator('#welcomeModal').isVisible()));
    assert.ok(!(await page.locator('#modal').isVisible()));
    const base = fixture.url.replace(/^http/, 'ws');
    assert.deepEqual(requests.filter((u) => u !== fixture.url && u !== `${base}ws`), []);
  } finally {
    await context.close();
    await fixture.close();
  }
});

test('status goes Connecting... then Connected, and join_room for global is sent on open', { timeout: TEST_TIMEOUT_MS }, async () => {
  const fixture = await startFixture({ identity: { peer_id: SELF, name: null } });
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  try {
    fixture.state.holding = true;
    const page = await context.newPage();
    await page.goto(fixture.url);
    await page.waitForFunction(() => document.getElementById('connStatus').textContent === 'Connecting...');
    fixture.release();
    const client = await fixture.nextClient();
    const join = await client.nextAction('join_room');
    assert.equal(join.text, '{"action":"join_room","room":"global"}');
    await page.waitForFunction(() => document.getElementById('connStatus').textContent === 'Connected');
    assert.ok(!(await page.locator('#dot').evaluate((e) => e.classList.contains('off'))));
  } finally {
    await context.close();
    await fixture.close();
  }
});

test('welcome dialog opens when vorn_registered is missing, focuses its field, and stays closed once skipped', { timeout: TEST_TIMEOUT_MS }, async () => {
  const t = await openPage(browser, { registered: false });
  try {
    const { page, fixture } = t;
    assert.ok(await page.locator('#welcomeModal').evaluate((e) => e.classList.contains('open')));
    await page.waitForFunction(() => document.activeElement?.id === 'welcomeName');
    // The overlay sits above the page: a click on the chat list lands on the overlay.
    const hit = await page.evaluate(() => document.elementFromPoint(100, 150).closest('#welcomeModal') !== null);
    assert.ok(hit);
    await page.click('text=Skip for now');
    assert.ok(!(await page.locator('#welcomeModal').isVisible()));
    assert.equal(await page.evaluate(() => localStorage.getItem('vorn_registered')), '1');
    await page.reload();
    await fixture.nextClient();
    assert.ok(!(await page.locator('#welcomeModal').evaluate((e) => e.classList.contains('open'))));
  } finally {
    await t.done();
  }
});
