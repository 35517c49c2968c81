// Shared set-up for the browser tests: one Chromium per test file, a fresh context per test.
import { chromium } from 'playwright-core';
import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { startFixture } from './fixture_server.mjs';

export const ARTIFACTS = fileURLToPath(new URL('./artifacts/', import.meta.url));
// Each test's guard against a hang, not a speed check: on a two-core machine, three headless
// browsers and the sanitizer-built page fixture make a test several times slower than on a workstation.
export const TEST_TIMEOUT_MS = 120000;
export const SELF = '12D3KooWSelfNodeAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA';
export const PEER_A = '12D3KooWAlicePeerBBBBBBBBBBBBBBBBBBBBBBBBBBBBB';
export const PEER_B = '12D3KooWBobPeerCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC';
export const PEER_C = '12D3KooWCarolPeerDDDDDDDDDDDDDDDDDDDDDDDDDDDDD';

export async function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// Opens the page against a new fixture. `registered` pre-sets "vorn_registered" so the welcome
// dialog stays closed. Returns { fixture, context, page, client } with the first page connection.
export async function openPage(browser, { registered = true, fixture: options = {} } = {}) {
  const fixture = await startFixture({ identity: { peer_id: SELF, name: null }, ...options });
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  const errors = [];
  if (registered) await context.addInitScript(() => localStorage.setItem('vorn_registered', '1'));
  const page = await context.newPage();
  page.setDefaultTimeout(8000);
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(fixture.url);
  const client = await fixture.nextClient();
  await client.nextAction('join_room');
  const done = async () => { await context.close(); await fixture.close(); };
  return { fixture, context, page, client, errors, done };
}

export async function screenshot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: `${ARTIFACTS}${name}.png` });
}

// Texts of the chat entries, top to bottom: [{ name, preview, badge, time, active }].
export function chatEntries(page) {
  return page.$$eval('#chatList .chat-item', (els) => els.map((e) => ({
    id: e.dataset.id,
    name: e.querySelector('.chat-name .cn')?.textContent ?? e.querySelector('.chat-name').firstChild.textContent,
    preview: e.querySelector('.chat-preview').textContent,
    badge: e.querySelector('.badge')?.textContent ?? null,
    time: e.querySelector('.time').textContent,
    active: e.classList.contains('active'),
    visible: e.style.display !== 'none',
  })));
}

// Polls a condition of the test process itself, bounded by `ms`.
export async function waitUntil(cond, ms, what) {
  const deadline = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}
