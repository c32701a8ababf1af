// The page's client for the desktop shell: the application's commands and the few shell
// and plugin operations the page uses (message box, opener, context menus, version).
import { currentTransport } from './transport.js';

export function invoke(cmd, args = {}) {
  return currentTransport().call(cmd, args);
}

// A message box of the given kind with one OK button; resolves when the user closes it.
export function message(text, { title, kind = 'error' } = {}) {
  return invoke('plugin:dialog|message', { message: text, title, kind });
}

// Opens a path with its default program.
export function openPath(path) {
  return invoke('plugin:opener|open_path', { path });
}

// The desktop shell's own version text.
export function shellVersion() {
  return invoke('plugin:app|wevra_version');
}

// A native context menu. `items` are {id, text, action}; the shell gets ids and texts, and
// popup() resolves with the id the user picked (or null), whose action then runs here.
export async function createMenu(items) {
  const rid = await invoke('plugin:menu|new', {
    items: items.map(({ id, text }) => ({ id, text })),
  });
  return {
    rid,
    items,
    async popup() {
      const picked = await invoke('plugin:menu|popup', { rid });
      const item = items.find((i) => i.id === picked);
      if (item) await item.action();
    },
  };
}
