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

test('a call goes to the WebKit handler and its JSON reply is decoded', async () => {
  const sent = fakeWebkit(async () => '[{"name":"a"}]');
  expect(await invoke('read_dir', { path: '/home' })).toEqual([{ name: 'a' }]);
  expect(sent).toEqual([{ cmd: 'read_dir', args: { path: '/home' } }]);
});

test('a refused call rejects with the command error text', async () => {
  fakeWebkit(async () => {
    throw new Error('"Permission denied (os error 13)"');
  });
  await expect(invoke('delete_file_or_folder', { path: '/x' })).rejects.toBe(
    'Permission denied (os error 13)',
  );
  fakeWebkit(async () => {
    throw new Error('plain text');
  });
  await expect(invoke('get_home_dir')).rejects.toBe('plain text');
});

test('the stand-in of browser tests wins; without any shell calls fail', async () => {
  fakeWebkit(async () => 'null');
  window.__sorviTransport = { call: async (cmd) => `mock:${cmd}` };
  expect(await invoke('get_home_dir')).toBe('mock:get_home_dir');
  globalThis.window = {};
  await expect(currentTransport().call('get_home_dir')).rejects.toMatch(/not available/);
});
