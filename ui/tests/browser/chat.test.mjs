// The chat panel in headless Chromium against the stand-in shell.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, screenshot, calls, waitOpen, openCalls, settle } from './harness.mjs';

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

const bubbles = (page) =>
  page.locator('.chat-bubble-wrapper').evaluateAll((els) =>
    els.map((e) => [
      e.classList.contains('user') ? 'user' : 'ai',
      e.querySelector('.thinking-dots') ? '…' : e.querySelector('.chat-bubble').innerText,
    ]),
  );

async function ready() {
  const page = await browser.open((mock) => mock.hold.add('answer_query_with_context'));
  await page.locator('.chat-bubble').first().waitFor();
  return page;
}

test('two questions answered out of order land in their own bubbles', async () => {
  const page = await ready();
  assert.deepEqual(await bubbles(page), [['ai', 'Hello! How can I help you with your files today?']]);
  const area = page.locator('.chat-input-area');
  assert.equal(await area.getAttribute('placeholder'), 'Ask about your files...');
  await area.fill('   first question  ');
  await area.press('Enter');
  await area.fill('second question');
  await page.locator('.send-button').click();
  await waitOpen(page, 'answer_query_with_context', 2);
  const [q1, q2] = await openCalls(page, 'answer_query_with_context');
  assert.deepEqual(q1.args, { query: 'first question', topK: 15, temperature: 0.7, maxTokens: 2048 });
  assert.equal(q2.args.query, 'second question');
  assert.equal(await area.inputValue(), '');
  await screenshot(page, 'chat-thinking');
  assert.deepEqual((await bubbles(page)).slice(1), [
    ['user', 'first question'],
    ['ai', '…'],
    ['user', 'second question'],
    ['ai', '…'],
  ]);

  await settle(page, q2.id, 'Answer **two**');
  await page.getByText('two', { exact: true }).waitFor();
  await settle(page, q1.id, 'boom', true);
  await page.getByText('Sorry, I encountered an error. boom').waitFor();
  assert.deepEqual((await bubbles(page)).slice(1), [
    ['user', 'first question'],
    ['ai', 'Sorry, I encountered an error. boom'],
    ['user', 'second question'],
    ['ai', 'Answer two'],
  ]);
  assert.equal(await page.locator('.chat-bubble strong').textContent(), 'two');
  await page.close();
});

test('keys: blank Enter sends nothing; Shift+Enter breaks the line; the area grows to 100px', async () => {
  const page = await ready();
  const area = page.locator('.chat-input-area');
  await area.fill('   ');
  await area.press('Enter');
  assert.equal(await area.inputValue(), '   ');
  assert.equal((await calls(page, 'answer_query_with_context')).length, 0);

  await area.fill('');
  const oneLine = await area.evaluate((e) => e.getBoundingClientRect().height);
  await area.type('line one');
  await area.press('Shift+Enter');
  await area.type('line two');
  assert.equal(await area.inputValue(), 'line one\nline two');
  const twoLines = await area.evaluate((e) => e.getBoundingClientRect().height);
  assert.ok(twoLines > oneLine, `${twoLines} > ${oneLine}`);
  for (let i = 0; i < 8; i++) await area.press('Shift+Enter');
  assert.equal(await area.evaluate((e) => e.getBoundingClientRect().height), 100);

  await area.fill('line one\nline two');
  await area.press('Enter');
  await waitOpen(page, 'answer_query_with_context');
  // One paragraph: the single line break renders as a space.
  assert.equal(await page.locator('.chat-bubble-wrapper.user p').count(), 1);
  assert.equal(await page.locator('.chat-bubble-wrapper.user p').textContent(), 'line one\nline two');
  await page.close();
});

test('answers render as Markdown with raw HTML as text and unsafe links emptied', async () => {
  const page = await ready();
  const area = page.locator('.chat-input-area');
  await area.fill('Summarise my notes');
  await area.press('Enter');
  await area.fill('Thinking...');
  await area.press('Enter');
  await waitOpen(page, 'answer_query_with_context', 2);
  const [q1, q2] = await openCalls(page, 'answer_query_with_context');
  const answer = [
    'Found in **notes.md**[^1]:',
    '',
    '| file | size |',
    '|---|---|',
    '| notes.md | 1234 |',
    '',
    '- [x] indexed',
    '- [ ] ~~pending~~',
    '',
    'Raw <b>tag</b> and [bad](javascript:alert(1)) and [good](https://example.org) and [local](docs/a.md).',
    '',
    '[^1]: /home/user/notes.md',
  ].join('\n');
  await settle(page, q1.id, answer);
  await page.locator('.chat-bubble table').waitFor();
  const bubble = page.locator('.chat-bubble-wrapper.ai').nth(1);
  assert.equal(await bubble.locator('b').count(), 0);
  assert.match(await bubble.innerText(), /Raw <b>tag<\/b> and bad/);
  assert.equal(await bubble.locator('a', { hasText: 'bad' }).getAttribute('href'), '');
  assert.equal(await bubble.locator('a', { hasText: 'good' }).getAttribute('href'), 'https://example.org');
  assert.equal(await bubble.locator('input[type=checkbox][disabled]').count(), 2);
  assert.equal(await bubble.locator('del').textContent(), 'pending');
  assert.equal(await bubble.locator('section.footnotes li').count(), 1);
  // A question whose whole text is "Thinking..." shows the dots, on the user's side.
  assert.equal(await page.locator('.chat-bubble-wrapper.user .thinking-dots').count(), 1);
  await settle(page, q2.id, 'Thinking...');
  await page.waitForFunction(() => window.__sorviMock.open('answer_query_with_context').length === 0);
  assert.equal(await page.locator('.chat-bubble-wrapper.ai .thinking-dots').count(), 1);
  // The list keeps its end in view.
  const atEnd = await page
    .locator('.chat-window')
    .evaluate((e) => Math.abs(e.scrollHeight - e.clientHeight - e.scrollTop) <= 1);
  assert.ok(atEnd);
  await screenshot(page, 'chat-markdown');

  // Links never replace the page: web addresses go to the opener, others do nothing.
  await bubble.locator('a', { hasText: 'good' }).click();
  await bubble.locator('a', { hasText: 'bad' }).click();
  await bubble.locator('a', { hasText: 'local' }).click();
  await page.locator('a[href="#user-content-fn-1"]').click();
  await page.waitForFunction(() => window.__sorviMock.of('plugin:opener|open_url').length === 1);
  assert.deepEqual((await calls(page, 'plugin:opener|open_url'))[0].args, { url: 'https://example.org' });
  assert.equal(new URL(page.url()).pathname, '/');
  assert.equal(await page.locator('.chat-bubble-wrapper').count(), 5);

  // Hiding the panel keeps its messages and unsent text.
  await area.fill('draft');
  await page.getByTitle('Chat').click();
  await page.getByTitle('Chat').click();
  assert.equal(await area.inputValue(), 'draft');
  assert.equal(await page.locator('.chat-bubble-wrapper').count(), 5);
  await page.close();
});

// Typing costs the same at any length of the conversation: messages are rendered once, not
// again on every keystroke. Measured beside a reference in the same page: the same question
// typed before the long message was sent.
test('typing after a long message is as quick as before it', async () => {
  const page = await ready();
  const area = page.locator('.chat-input-area');
  const question = 'Which of my files mention the budget for March?!';
  const typeQuestion = async () => {
    await area.fill('');
    const start = Date.now();
    await area.pressSequentially(question);
    await page.waitForFunction((q) => document.querySelector('.chat-input-area').value === q, question);
    return Date.now() - start;
  };
  const before = await typeQuestion();

  const line = 'A pasted line with **bold**, _emphasis_, `code` and a [link](https://example.org/x).\n';
  const long = line.repeat(Math.ceil(257000 / line.length));
  await area.fill(long);
  await area.press('Enter');
  await waitOpen(page, 'answer_query_with_context');
  await page.locator('.chat-bubble-wrapper.user strong').first().waitFor();
  const after = await typeQuestion();
  assert.equal(await area.inputValue(), question);
  assert.ok(after < 4 * before + 3000, `typing took ${after} ms after the long message, ${before} ms before it`);
  await page.close();
});
