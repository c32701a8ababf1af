// Stand-in page until the real interface is built in: shows the home folder and its
// entries, through the same commands the interface uses.
const invoke = (cmd, args) => window.__SORVI__.invoke(cmd, args);
const home = document.getElementById('home');
const list = document.getElementById('entries');

invoke('get_home_dir')
  .then((dir) => {
    home.textContent = dir;
    return invoke('read_dir', { path: dir });
  })
  .then((entries) => {
    for (const e of entries) {
      const li = document.createElement('li');
      li.textContent = (e.entityType === 'folder' ? '📁 ' : e.entityType === 'systemLink' ? '🔗 ' : '📄 ') + e.name;
      list.appendChild(li);
    }
    document.body.dataset.ready = 'yes';
  })
  .catch((err) => {
    home.textContent = 'error: ' + String(err);
    document.body.dataset.ready = 'error';
  });
