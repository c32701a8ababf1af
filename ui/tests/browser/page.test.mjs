// The page, its layout and navigation, in headless Chromium against the stand-in shell.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, screenshot, calls, waitCall, waitOpen, openCalls, settle } from './harness.mjs';

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

const segmentsOf = (page) => page.locator('.location-segment').allTextContents();
const statusLeft = (page) => page.locator('.status-left').textContent();
const listedPaths = (page) =>
  page.locator('.file-item').evaluateAll((els) => els.map((e) => e.dataset.fullpath));

test('start: root path until the home folder arrives, then its listing, icons and version', async () => {
  const page = await browser.open((mock) => mock.hold.add('get_home_dir'));
  await waitOpen(page, 'get_home_dir');
  await page.locator('.location-segment').first().waitFor();
  assert.deepEqual(await segmentsOf(page), ['/']);
  assert.equal(await statusLeft(page), '0 items');
  assert.equal((await calls(page, 'read_dir')).length, 0);

  const [home] = await openCalls(page, 'get_home_dir');
  await settle(page, home.id, '/home/user');
  await page.locator('.file-item').nth(4).waitFor();
  assert.deepEqual(await segmentsOf(page), ['/', 'home', 'user']);
  assert.deepEqual(
    (await calls(page, 'read_dir')).map((c) => c.args),
    [{ path: '/home/user' }],
  );
  assert.equal(await statusLeft(page), '5 items');
  await page.getByText('Version 2.0.4').waitFor();
  assert.equal(await page.locator('.status-right').textContent(), 'Sorvi File ManagerVersion 2.0.4');

  await waitCall(page, 'get_icons');
  const icons = await calls(page, 'get_icons');
  assert.equal(icons.length, 1);
  assert.deepEqual(icons[0].args.paths, await listedPaths(page));
  assert.equal(await page.title(), 'Sorvi Explorer');
  assert.deepEqual(page.errors, []);
  await screenshot(page, 'start');
  await page.close();
});

test('a failed start leaves the root with an empty listing; home then leads to the root', async () => {
  const page = await browser.open((mock) => {
    mock.handlers.get_home_dir = () => {
      throw 'no home';
    };
  });
  await waitCall(page, 'get_home_dir');
  await page.waitForFunction(() => window.__sorviMock.open('get_home_dir').length === 0);
  await page.getByTitle('Home').click();
  await waitCall(page, 'read_dir');
  assert.deepEqual((await calls(page, 'read_dir')).map((c) => c.args.path), ['/']);
  await page.locator('.file-item').nth(1).waitFor();
  assert.deepEqual(await segmentsOf(page), ['/']);
  await page.close();
});

test('up, home and path-bar segments each request exactly one listing', async () => {
  const page = await browser.open();
  await page.locator('.file-item').nth(4).waitFor();
  const paths = async () => (await calls(page, 'read_dir')).map((c) => c.args.path);

  await page.getByTitle('Up').click();
  await waitCall(page, 'read_dir', 2);
  await page.locator('.location-segment', { hasText: 'home' }).click();
  await waitCall(page, 'read_dir', 3);
  await page.locator('.location-segment', { hasText: '/' }).click();
  await waitCall(page, 'read_dir', 4);
  assert.deepEqual(await segmentsOf(page), ['/']);
  await page.getByTitle('Up').click(); // nothing above the root
  await page.getByTitle('Home').click();
  await waitCall(page, 'read_dir', 5);
  assert.deepEqual(await paths(), ['/home/user', '/home', '/home', '/', '/home/user']);
  await page.close();
});

test('a double-click on a segment navigates once per click, then opens the field', async () => {
  const page = await browser.open();
  await page.locator('.file-item').nth(4).waitFor();
  await page.locator('.location-segment', { hasText: 'home' }).dblclick();
  await page.locator('#current-location').waitFor();
  assert.deepEqual((await calls(page, 'read_dir')).map((c) => c.args.path), ['/home/user', '/home', '/home']);
  assert.equal(await page.locator('#current-location').inputValue(), '/home');
  // The field does not take the focus by itself.
  assert.notEqual(await page.evaluate(() => document.activeElement?.id), 'current-location');
  await page.close();
});

test('typing a path: only the reply to the latest request is applied', async () => {
  const page = await browser.open();
  await page.locator('.file-item').nth(4).waitFor();
  await page.evaluate(() => window.__sorviMock.hold.add('read_dir'));
  await page.locator('.location-container').dblclick();
  const field = page.locator('#current-location');
  await field.waitFor();
  assert.equal(await field.getAttribute('placeholder'), 'Path...');
  assert.equal(await field.inputValue(), '/home/user');
  await field.click();
  await page.keyboard.press('Control+A');
  await page.keyboard.type('/tmp');
  await waitOpen(page, 'read_dir', 4);
  const pending = await openCalls(page, 'read_dir');
  assert.deepEqual(pending.map((c) => c.args.path), ['/', '/t', '/tm', '/tmp']);
  // The latest reply comes first, the older ones after it and must not replace it.
  await settle(page, pending[3].id, []);
  await settle(page, pending[0].id, [{ name: 'x', fullPath: '/x', entityType: 'folder', metadata: null }]);
  await settle(page, pending[2].id, 'No such file or directory (os error 2)', true);
  await settle(page, pending[1].id, [{ name: 'y', fullPath: '/y', entityType: 'folder', metadata: null }]);
  await page.waitForFunction(() => window.__sorviMock.open('read_dir').length === 0);
  assert.equal(await page.locator('.file-item').count(), 0);
  assert.equal(await statusLeft(page), '0 items');

  // Enter submits the row: the current path is listed again, nothing else happens.
  await page.keyboard.press('Enter');
  await waitOpen(page, 'read_dir');
  assert.deepEqual((await openCalls(page, 'read_dir')).map((c) => c.args.path), ['/tmp']);
  // Leaving the field returns the bar to its segments.
  await page.locator('.status-left').click();
  assert.deepEqual(await segmentsOf(page), ['/', 'tmp']);
  await page.close();
});

test('a failed listing keeps the previous entries under the new path', async () => {
  const page = await browser.open();
  await page.locator('.file-item').nth(4).waitFor();
  await page.locator('.location-container').dblclick();
  await page.locator('#current-location').fill('/nowhere');
  await waitCall(page, 'read_dir', 2);
  await page.waitForFunction(() => window.__sorviMock.open('read_dir').length === 0);
  await page.locator('#current-location').blur();
  assert.deepEqual(await segmentsOf(page), ['/', 'nowhere']);
  assert.equal(await statusLeft(page), '5 items');
  await page.close();
});

test('splitter: the chat width follows the pointer only within its bounds', async () => {
  const page = await browser.open();
  await page.locator('.file-item').first().waitFor();
  const panel = page.locator('.chat-panel');
  const width = () => panel.evaluate((el) => [el.style.width, el.getBoundingClientRect().width]);
  assert.deepEqual(await width(), ['450px', 450]);
  const box = await page.locator('.resizer').boundingBox();
  await page.mouse.move(box.x + 1, box.y + 50);
  await page.mouse.down();
  const steps = [
    [600, '600px'], // 1200 - 600
    [950, '600px'], // 250 wide: refused
    [940, '260px'], // allowed, shown at the panel's 400px floor
    [300, '260px'], // would leave 300px on the left: refused
    [301, '899px'],
  ];
  for (const [x, expected] of steps) {
    await page.mouse.move(x, 400);
    assert.equal((await width())[0], expected, `pointer at ${x}`);
  }
  await page.mouse.move(940, 400);
  assert.deepEqual(await width(), ['260px', 400]);
  await page.mouse.up();
  await page.mouse.move(700, 400);
  assert.equal((await width())[0], '260px');

  await page.getByTitle('Chat').click();
  assert.equal(await panel.isVisible(), false);
  assert.equal(await page.locator('.resizer').isVisible(), false);
  await page.getByTitle('Chat').click();
  assert.equal(await panel.isVisible(), true);
  await page.close();
});

test('text stays light under a light colour scheme', async () => {
  const page = await browser.open();
  await page.emulateMedia({ colorScheme: 'light' });
  const color = await page.evaluate(() => getComputedStyle(document.body).color);
  assert.equal(color, 'rgb(246, 246, 246)');
  await page.close();
});
