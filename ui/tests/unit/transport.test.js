import { afterEach, expect, test } from 'vitest';
import { currentTransport, HANDLER_NAME } from '../../src/shell/transport.js';
import { invoke } from '../../src/shell/api.js';

afterEach(() => {
  delete globalThis.window;
});

// The program's script message handler: postMessage returns a promise of the reply.
function fakeWebkit(reply) {
  const sent = [];
  globalThis.window = {
    webkit: {
      messageHandlers: {
        [HANDLER_NAME]: {
          postMessage(msg) {
            sent.push(msg);
            return reply(msg);
          },
        },
      },
    },
  };
  return sent;
}

test('a call goes to the WebKit handler as {cmd, args}; {ok} gives the value', async () => {
  const sent = fakeWebkit(async () => ({ ok: [{ name: 'a' }] }));
  expect(await invoke('read_dir', { path: '/home' })).toEqual([{ name: 'a' }]);
  expect(await invoke('get_home_dir')).toEqual([{ name: 'a' }]);
  expect(sent).toEqual([
    { cmd: 'read_dir', args: { path: '/home' } },
    { cmd: 'get_home_dir', args: {} },
  ]);
  fakeWebkit(async () => '{"ok":null}');
  expect(await invoke('delete_file_or_folder', { path: '/x' })).toBe(null);
  // A value that itself has an "err" member is still a value.
  fakeWebkit(async () => ({ ok: { err: '' } }));
  expect(await invoke('get_icons', { paths: ['err'] })).toEqual({ err: '' });
});

test.each([
  ['an {err} reply', async () => ({ err: 'Permission denied (os error 13)' }), 'Permission denied (os error 13)'],
  ['a rejected postMessage', async () => {
    throw new Error('handler gone');
  }, 'handler gone'],
  ['a reply of neither form', async () => ({ value: 1 }), /Malformed reply/],
  ['a reply that is no JSON', async () => 'oops', /Malformed reply/],
])('%s rejects with its text', async (_, reply, text) => {
  fakeWebkit(reply);
  const err = await invoke('move_file_to_folder', {}).then(
    () => null,
    (e) => e,
  );
  if (text instanceof RegExp) expect(err).toMatch(text);
  else expect(err).toBe(text);
});

test('the stand-in of browser tests wins; without any shell calls fail', async () => {
  fakeWebkit(async () => ({ ok: null }));
  window.__sorviTransport = { call: async (cmd) => `mock:${cmd}` };
  expect(await invoke('get_home_dir')).toBe('mock:get_home_dir');
  globalThis.window = {};
  await expect(currentTransport().call('get_home_dir')).rejects.toMatch(/not available/);
});
