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

// A native context menu. `items` are {id, text, action}. The shell gets ids and texts when
// the menu pops up at the pointer and resolves with the id the user picked (null when the
// menu is dismissed); that item's action then runs here.
export async function createMenu(items) {
  const shown = items.map(({ id, text }) => ({ id, text }));
  return {
    items,
    async popup() {
      const picked = await invoke('plugin:menu|popup', { items: shown });
      const item = items.find((i) => i.id === picked);
      if (item) await item.action();
    },
  };
}
