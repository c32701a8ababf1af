// The file area: selection, rubber band, zoom, drag and drop, menus, the input dialog and
// error boxes, in headless Chromium against the stand-in shell.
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

const item = (page, name) => page.locator(`.file-item[data-fullpath="/home/user/${name}"]`);
const selected = (page) =>
  page.locator('.file-item.selected').evaluateAll((els) => els.map((e) => e.dataset.fullpath));
const listings = async (page) => (await calls(page, 'read_dir')).map((c) => c.args.path);

async function ready(setup, arg) {
  const page = await browser.open(setup, arg);
  await page.locator('.file-item').nth(4).waitFor();
  return page;
}

// Closes the next error box, after checking its title and text.
async function closeBox(page, title, text) {
  await waitOpen(page, 'plugin:dialog|message');
  const [box] = await openCalls(page, 'plugin:dialog|message');
  assert.deepEqual(box.args, { message: text, title, kind: 'error' });
  await settle(page, box.id, null);
}

// Right-clicks `target` and picks `id` from the menu that pops up; returns the menu's items.
async function pick(page, target, id, options = {}) {
  const before = (await calls(page, 'plugin:menu|popup')).length;
  await target.click({ button: 'right', ...options });
  await waitOpen(page, 'plugin:menu|popup');
  const popup = (await calls(page, 'plugin:menu|popup'))[before];
  await settle(page, popup.id, id);
  return popup.args.items;
}

test('entries: tooltips, pictures from the icon reply, list-mode metadata', async () => {
  const page = await ready((mock) => {
    mock.handlers.get_icons = ({ paths }) =>
      Object.fromEntries(paths.map((p) => [p, p.endsWith('.md') ? 'iVBORw0KGgo=' : '']));
  });
  assert.equal(await item(page, 'Documents').getAttribute('title'), 'FOLDER');
  assert.equal(await item(page, 'latest').getAttribute('title'), 'SYSTEMLINK');
  await page.waitForFunction(() =>
    document.querySelector('[data-fullpath="/home/user/notes.md"] img').src.endsWith('iVBORw0KGgo='),
  );
  const img = item(page, 'notes.md').locator('img');
  assert.equal(await img.getAttribute('alt'), 'notes.md');
  assert.equal(await img.getAttribute('loading'), 'lazy');
  const fallback = await item(page, 'report.pdf').locator('img').getAttribute('src');
  assert.match(fallback, /^data:image\/png;base64,/);
  assert.notEqual(fallback, await item(page, 'Documents').locator('img').getAttribute('src'));

  // An empty folder asks for no icons.
  await item(page, 'Pictures').dblclick();
  await page.waitForFunction(() => document.querySelectorAll('.file-item').length === 0);
  await page.getByTitle('Up').click();
  await page.locator('.file-item').nth(4).waitFor();
  await waitCall(page, 'get_icons', 2);
  assert.equal((await calls(page, 'get_icons')).length, 2);
  await page.close();
});

test('ctrl+wheel zoom: list mode at 70, never below 60 nor above 512', async () => {
  const page = await ready();
  const area = page.locator('.file-grid, .file-list');
  const box = await area.boundingBox();
  await page.mouse.move(box.x + box.width - 20, box.y + box.height - 20);
  await page.keyboard.down('Control');
  const wheel = async (dy, times) => {
    for (let i = 0; i < times; i++) await page.mouse.wheel(0, dy);
  };
  const mode = () => page.evaluate(() => (document.querySelector('.file-list') ? 'list' : 'grid'));
  const gridWidth = () => item(page, 'notes.md').evaluate((e) => e.style.width);

  await wheel(100, 4);
  await page.waitForFunction(() => document.querySelector('.file-item').style.width === '80px');
  assert.equal(await mode(), 'grid');
  await wheel(100, 1);
  await page.locator('.file-list').waitFor();
  await page.keyboard.up('Control');
  await screenshot(page, 'list-mode');
  assert.equal(await item(page, 'notes.md').locator('.file-size').textContent(), '1234 bytes');
  assert.match(await item(page, 'notes.md').locator('.file-modified').textContent(), /^\d\d\/\d\d\/2024, \d\d:\d\d [AP]M$/);
  assert.equal(await item(page, 'Documents').locator('.file-metadata').count(), 0);
  await page.keyboard.down('Control');
  await wheel(100, 4); // 60 and held there
  await wheel(-100, 1); // 70: still a list
  await wheel(-100, 1); // 80: a grid again
  await page.locator('.file-grid').waitFor();
  assert.equal(await gridWidth(), '80px');
  await wheel(-100, 50);
  await page.waitForFunction(() => document.querySelector('.file-item').style.width === '512px');
  await wheel(100, 1);
  await page.waitForFunction(() => document.querySelector('.file-item').style.width === '502px');
  await page.keyboard.up('Control');
  // Without Ctrl the wheel only scrolls.
  await wheel(100, 1);
  assert.equal(await gridWidth(), '502px');
  await page.close();
});

test('selection: click, ctrl+click, ctrl+A, rubber band and the click that ends it', async () => {
  const page = await ready();
  await item(page, 'notes.md').click();
  assert.deepEqual(await selected(page), ['/home/user/notes.md']);
  await item(page, 'Documents').click({ modifiers: ['Control'] });
  await item(page, 'notes.md').click({ modifiers: ['Control'] });
  assert.deepEqual(await selected(page), ['/home/user/Documents']);
  await page.keyboard.press('Control+A');
  assert.equal((await selected(page)).length, 5);
  assert.equal(await page.evaluate(() => String(window.getSelection())), '');

  // A band from empty space below the items up across Pictures and notes.md only.
  const pictures = await item(page, 'Pictures').boundingBox();
  const notes = await item(page, 'notes.md').boundingBox();
  await page.mouse.move(pictures.x + 10, pictures.y + pictures.height + 40);
  await page.mouse.down();
  await page.mouse.move(notes.x + 10, notes.y + 10, { steps: 4 });
  await page.locator('.selection-box').waitFor();
  await screenshot(page, 'rubber-band');
  await page.mouse.up();
  assert.deepEqual(await selected(page), ['/home/user/Pictures', '/home/user/notes.md']);
  assert.equal(await page.locator('.selection-box').count(), 0);

  // A plain click on empty space clears the selection.
  await page.mouse.click(pictures.x + 10, pictures.y + pictures.height + 200);
  assert.deepEqual(await selected(page), []);
  await page.close();
});

test('drop on a folder: a failing middle move shows its box, the rest go on', async () => {
  const page = await ready((mock) => {
    mock.handlers.move_file_to_folder = ({ filePath }) => {
      if (filePath.endsWith('report.pdf')) throw 'Error: Destination already exists (os error 17)';
      return null;
    };
  });
  await item(page, 'notes.md').click();
  await item(page, 'report.pdf').click({ modifiers: ['Control'] });
  await item(page, 'latest').click({ modifiers: ['Control'] });
  await item(page, 'notes.md').dragTo(item(page, 'Documents'));
  await closeBox(page, 'Move File Error', 'Could not move “report.pdf”: Destination already exists (os error 17)');
  await waitCall(page, 'move_file_to_folder', 3);
  await waitCall(page, 'read_dir', 3);
  const moves = await calls(page, 'move_file_to_folder');
  assert.deepEqual(
    moves.map((c) => c.args),
    ['notes.md', 'report.pdf', 'latest'].map((n) => ({
      filePath: `/home/user/${n}`,
      targetFolder: '/home/user/Documents',
    })),
  );
  // Listed again after each successful move, not after the failed one.
  assert.deepEqual(await listings(page), ['/home/user', '/home/user', '/home/user']);

  // An unselected entry drags alone, whatever else is selected.
  await item(page, 'Pictures').dragTo(item(page, 'Documents'));
  await waitCall(page, 'move_file_to_folder', 4);
  assert.equal((await calls(page, 'move_file_to_folder'))[3].args.filePath, '/home/user/Pictures');
  // A drop on a file moves nothing.
  await item(page, 'latest').dragTo(item(page, 'notes.md'));
  await waitCall(page, 'read_dir', 4);
  assert.equal((await calls(page, 'move_file_to_folder')).length, 4);
  await page.close();
});

test('drop on a path-bar segment: failing first move, box awaited, then the folder is shown', async () => {
  const page = await ready((mock) => {
    mock.hold.add('move_file_to_folder');
  });
  await item(page, 'notes.md').click();
  await item(page, 'report.pdf').click({ modifiers: ['Control'] });
  const segment = page.locator('.location-segment', { hasText: 'home' });
  await item(page, 'report.pdf').dragTo(segment);
  await waitOpen(page, 'move_file_to_folder');
  let [move] = await openCalls(page, 'move_file_to_folder');
  assert.deepEqual(move.args, { filePath: '/home/user/notes.md', targetFolder: '/home' });
  await settle(page, move.id, 'Error: Permission denied (os error 13)', true);
  await waitOpen(page, 'plugin:dialog|message');
  // The next move waits for the box to close.
  assert.equal((await calls(page, 'move_file_to_folder')).length, 1);
  await closeBox(page, 'Move File Error', 'Could not move "notes.md": Error: Permission denied (os error 13)');
  await waitOpen(page, 'move_file_to_folder');
  [move] = await openCalls(page, 'move_file_to_folder');
  assert.deepEqual(move.args, { filePath: '/home/user/report.pdf', targetFolder: '/home' });
  assert.equal((await calls(page, 'read_dir')).length, 1);
  await settle(page, move.id, null);
  await waitCall(page, 'read_dir', 2);
  assert.deepEqual(await listings(page), ['/home/user', '/home']);
  await page.close();
});

test('a payload that is not a JSON array of paths moves nothing', async () => {
  const page = await ready();
  for (const target of ['.file-item[data-fullpath="/home/user/Documents"]', '.location-segment']) {
    await page.evaluate((sel) => {
      const dt = new DataTransfer();
      dt.setData('application/json', '"/home/user/notes.md"');
      document.querySelector(sel).dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    }, target);
  }
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.equal((await calls(page, 'move_file_to_folder')).length, 0);
  assert.equal((await calls(page, 'read_dir')).length, 1);
  await page.close();
});

test('item menu: open, rename through the dialog, delete without asking', async () => {
  const page = await ready((mock) => {
    mock.handlers['plugin:opener|open_path'] = () => {
      throw 'error: no application knows this file';
    };
    mock.handlers.rename_file_or_folder = ({ newName }) => {
      if (newName === 'taken.md') throw 'Error: A file with that name already exists';
      return null;
    };
    mock.handlers.delete_file_or_folder = () => null;
  });
  const items = await pick(page, item(page, 'notes.md'), 'ctx_open');
  assert.deepEqual(items, [
    { id: 'ctx_open', text: 'Open' },
    { id: 'ctx_rename', text: 'Rename' },
    { id: 'ctx_delete', text: 'Delete' },
  ]);
  await closeBox(page, 'Open File Error', 'Could not open “notes.md” with default program: no application knows this file');
  assert.deepEqual((await calls(page, 'plugin:opener|open_path'))[0].args, { path: '/home/user/notes.md' });
  assert.deepEqual(await selected(page), [], 'a right-click selects nothing');

  await pick(page, item(page, 'notes.md'), 'ctx_rename');
  const field = page.locator('.input-dialog-input');
  await field.waitFor();
  assert.equal(await page.locator('.input-dialog-header').textContent(), 'Rename File');
  assert.equal(await page.locator('.input-dialog-content label').textContent(), 'Enter file name:');
  assert.equal(await field.inputValue(), 'notes.md');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'input-dialog-input');
  await screenshot(page, 'rename-dialog');
  // The name opens selected up to its extension: what is typed replaces it.
  const selection = () => field.evaluate((e) => [e.selectionStart, e.selectionEnd]);
  assert.deepEqual(await selection(), [0, 5]);
  await page.keyboard.type('taken');
  assert.equal(await field.inputValue(), 'taken.md');
  await page.getByRole('button', { name: 'OK' }).click();
  await closeBox(page, 'Rename Error', 'A file with that name already exists');
  assert.equal((await calls(page, 'read_dir')).length, 1);

  await pick(page, item(page, 'Documents'), 'ctx_rename');
  await field.waitFor();
  assert.equal(await page.locator('.input-dialog-header').textContent(), 'Rename Folder');
  assert.deepEqual(await selection(), [0, 'Documents'.length]);
  await page.keyboard.type('Docs');
  await page.keyboard.press('Enter');
  await waitCall(page, 'read_dir', 2);
  assert.deepEqual((await calls(page, 'rename_file_or_folder'))[1].args, {
    oldPath: '/home/user/Documents',
    newName: 'Docs',
  });

  // A link cannot be renamed: the webview's own alert says so.
  const alerts = [];
  page.on('dialog', (d) => {
    alerts.push(d.message());
    d.accept();
  });
  await pick(page, item(page, 'latest'), 'ctx_rename');
  await page.waitForFunction(() => window.__sorviMock.open('plugin:menu|popup').length === 0);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.deepEqual(alerts, ['Cannot rename this item.']);
  assert.equal(await page.locator('.input-dialog-overlay').count(), 0);

  await pick(page, item(page, 'report.pdf'), 'ctx_delete');
  await waitCall(page, 'read_dir', 3);
  assert.deepEqual((await calls(page, 'delete_file_or_folder'))[0].args, { path: '/home/user/report.pdf' });
  assert.equal((await calls(page, 'plugin:dialog|message')).length, 2);
  await page.close();
});

test('background menu: New File and New Folder; Escape and Cancel create nothing', async () => {
  const page = await ready((mock) => {
    mock.handlers.create_new_file = () => null;
    mock.handlers.create_new_folder = () => {
      throw 'Error: File exists (os error 17)';
    };
  });
  const area = page.locator('.file-grid');
  const box = await area.boundingBox();
  const at = { position: { x: box.width - 30, y: box.height - 30 } };
  // A right-click on empty space, well away from the entries.
  const bgPick = (id) => pick(page, area, id, at);
  assert.deepEqual(await bgPick('ctx_create_file'), [
    { id: 'ctx_create_file', text: 'New File' },
    { id: 'ctx_create_folder', text: 'New Folder' },
  ]);
  const field = page.locator('.input-dialog-input');
  await field.waitFor();
  assert.equal(await field.inputValue(), 'New Text Document.txt');
  // The name opens selected without its extension: typing keeps ".txt".
  assert.deepEqual(await field.evaluate((e) => [e.selectionStart, e.selectionEnd]), [0, 'New Text Document'.length]);
  await screenshot(page, 'new-file-dialog');
  await page.keyboard.type('shopping');
  assert.equal(await field.inputValue(), 'shopping.txt');
  await page.keyboard.press('Escape');
  await field.waitFor({ state: 'detached' });

  await bgPick('ctx_create_file');
  await field.waitFor();
  await page.getByRole('button', { name: 'Cancel' }).click();
  await field.waitFor({ state: 'detached' });

  await bgPick('ctx_create_file');
  await field.waitFor();
  await field.fill('');
  await page.keyboard.press('Enter');
  await field.waitFor({ state: 'detached' });
  assert.equal((await calls(page, 'create_new_file')).length, 0);

  await bgPick('ctx_create_file');
  await field.waitFor();
  await page.keyboard.press('Enter');
  await waitCall(page, 'read_dir', 2);
  assert.deepEqual((await calls(page, 'create_new_file'))[0].args, {
    path: '/home/user',
    fileName: 'New Text Document.txt',
  });

  await bgPick('ctx_create_folder');
  await field.waitFor();
  assert.equal(await field.inputValue(), 'New Folder');
  await page.keyboard.type('Plans');
  assert.equal(await field.inputValue(), 'Plans');
  await field.fill('New Folder');
  await page.keyboard.press('Enter');
  await closeBox(page, 'Create Folder Error', 'File exists (os error 17)');
  assert.deepEqual((await calls(page, 'create_new_folder'))[0].args, { path: '/home/user', folderName: 'New Folder' });

  // The background menu follows the current folder.
  await page.locator('.location-segment', { hasText: 'home' }).click();
  await page.locator('.file-item').first().waitFor();
  await bgPick('ctx_create_file');
  await field.waitFor();
  await page.keyboard.press('Enter');
  await waitCall(page, 'create_new_file', 2);
  assert.equal((await calls(page, 'create_new_file'))[1].args.path, '/home');
  await page.close();
});

test('input dialog: centred, dragged by its header within the file area', async () => {
  const page = await ready();
  const area = page.locator('.file-grid');
  const abox = await area.boundingBox();
  await area.click({ button: 'right', position: { x: abox.width - 30, y: abox.height - 30 } });
  await waitOpen(page, 'plugin:menu|popup');
  const [popup] = await openCalls(page, 'plugin:menu|popup');
  await settle(page, popup.id, 'ctx_create_folder');
  const dialog = page.locator('.input-dialog-box');
  await dialog.waitFor();
  const overlay = await page.locator('.input-dialog-overlay').boundingBox();
  const b = await dialog.boundingBox();
  assert.ok(Math.abs(b.x - overlay.x - (overlay.width - b.width) / 2) <= 1);
  assert.ok(Math.abs(b.y - overlay.y - (overlay.height - b.height) / 2) <= 1);
  const header = await page.locator('.input-dialog-header').boundingBox();
  await page.mouse.move(header.x + 10, header.y + 5);
  await page.mouse.down();
  await page.mouse.move(5, 5, { steps: 3 }); // far past the top-left corner
  let now = await dialog.boundingBox();
  assert.deepEqual([Math.round(now.x), Math.round(now.y)], [Math.round(overlay.x), Math.round(overlay.y)]);
  await page.mouse.move(1190, 790, { steps: 3 }); // past the bottom-right corner
  now = await dialog.boundingBox();
  assert.ok(Math.abs(now.x + now.width - (overlay.x + overlay.width)) <= 1);
  assert.ok(Math.abs(now.y + now.height - (overlay.y + overlay.height)) <= 1);
  await page.mouse.up();
  await page.mouse.move(300, 300);
  const after = await dialog.boundingBox();
  assert.deepEqual(after, now);
  await page.keyboard.press('Escape');
  await page.close();
});

test('the selection keeps only entries of the listing on screen', async () => {
  const page = await ready((mock) => {
    mock.handlers.move_file_to_folder = () => null;
  });
  await item(page, 'notes.md').click();
  await item(page, 'Documents').dblclick();
  const a = page.locator('.file-item[data-fullpath="/home/user/Documents/a.txt"]');
  await a.click({ modifiers: ['Control'] });
  await a.dragTo(page.locator('.location-segment', { hasText: 'user' }));
  await waitCall(page, 'move_file_to_folder');
  assert.deepEqual(
    (await calls(page, 'move_file_to_folder')).map((c) => c.args.filePath),
    ['/home/user/Documents/a.txt'],
  );
  await page.close();
});
