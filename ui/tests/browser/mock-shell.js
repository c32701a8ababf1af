// Stand-in for the desktop shell, injected before the page's script runs. It records every
// call and answers from `handlers` (by command name); a command without a handler, or one
// put on hold, stays pending until the test settles it with resolve(id, v) / reject(id, e).
(() => {
  const dir = (path, name, entityType, metadata = null) => ({
    name,
    fullPath: path === '/' ? `/${name}` : `${path}/${name}`,
    entityType,
    metadata,
  });
  const fileMeta = (size) => ({
    fileSize: size,
    lastModified: Date.UTC(2024, 0, 31, 15, 5),
    createdAt: Date.UTC(2023, 5, 1, 9, 30),
  });
  const tree = {
    '/': [dir('/', 'home', 'folder'), dir('/', 'tmp', 'folder')],
    '/home': [dir('/home', 'user', 'folder')],
    '/home/user': [
      dir('/home/user', 'Documents', 'folder'),
      dir('/home/user', 'Pictures', 'folder'),
      dir('/home/user', 'notes.md', 'file', fileMeta(1234)),
      dir('/home/user', 'report.pdf', 'file', fileMeta(56789)),
      dir('/home/user', 'latest', 'systemLink'),
    ],
    '/home/user/Documents': [dir('/home/user/Documents', 'a.txt', 'file', fileMeta(10))],
    '/home/user/Pictures': [],
    '/tmp': [],
  };
  const mock = {
    tree,
    calls: [],
    pending: new Map(),
    hold: new Set(['plugin:dialog|message', 'plugin:menu|popup']),
    handlers: {
      get_home_dir: () => '/home/user',
      read_dir: ({ path }) => {
        if (!(path in tree)) throw 'No such file or directory (os error 2)';
        return tree[path];
      },
      get_icons: ({ paths }) => Object.fromEntries(paths.map((p) => [p, ''])),
      'plugin:app|wevra_version': () => '2.0.4',
    },
    call(cmd, args) {
      const id = mock.calls.length + 1;
      const record = { id, cmd, args: JSON.parse(JSON.stringify(args ?? {})), settled: false };
      mock.calls.push(record);
      return new Promise((resolve, reject) => {
        const settle = {
          resolve: (v) => ((record.settled = true), resolve(v)),
          reject: (e) => ((record.settled = true), reject(e)),
        };
        const handler = mock.handlers[cmd];
        if (handler && !mock.hold.has(cmd)) {
          Promise.resolve()
            .then(() => handler(args ?? {}))
            .then(settle.resolve, settle.reject);
        } else {
          mock.pending.set(id, settle);
        }
      });
    },
    resolve(id, value) {
      const s = mock.pending.get(id);
      mock.pending.delete(id);
      s.resolve(value);
    },
    reject(id, err) {
      const s = mock.pending.get(id);
      mock.pending.delete(id);
      s.reject(err);
    },
    of(cmd) {
      return mock.calls.filter((c) => c.cmd === cmd);
    },
    open(cmd) {
      return mock.calls.filter((c) => c.cmd === cmd && !c.settled);
    },
  };
  window.__sorviMock = mock;
  window.__sorviTransport = { call: (cmd, args) => mock.call(cmd, args) };
})();
