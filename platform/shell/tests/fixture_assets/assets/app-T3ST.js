// Drives the shell test: reports what the bridge answers into the page.
const out = (id, text) => {
  const el = document.createElement('pre');
  el.id = id;
  el.textContent = text;
  document.getElementById('root').appendChild(el);
};
const attempt = (id, cmd, args) =>
  window.__SORVI__.invoke(cmd, args).then(
    (v) => out(id, 'ok:' + JSON.stringify(v)),
    (e) => out(id, 'err:' + (e instanceof Error ? 'Error: ' + e.message : JSON.stringify(e))));
Promise.all([
  attempt('home', 'get_home_dir'),
  attempt('echo', 'echo', { text: 'héllo', n: 5 }),
  attempt('fails', 'fails', {}),
  attempt('unknown', 'no_such_command', {}),
  attempt('acl', 'plugin:autostart|enable', {}),
  attempt('version', 'plugin:app|wevra_version', {}),
  attempt('dropped', 'dropped', {}),
]).then(() => out('done', 'yes'));
