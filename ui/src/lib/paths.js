// Path rules of the page, in one place. Linux paths: "/" is the only separator and the
// root; a backslash is an ordinary character of a name.

export const ROOT = '/';

export function isAbsolute(path) {
  return path.startsWith('/');
}

// The names along a path, runs of "/" collapsed, empty pieces dropped.
export function pieces(path) {
  return path.split('/').filter((p) => p !== '');
}

// The folder above `path`, or null when there is nothing above it (the root). A relative
// path loses its last piece; a single relative piece gives the empty path.
export function parentPath(path) {
  const parts = pieces(path);
  if (isAbsolute(path)) {
    if (parts.length === 0) return null;
    return '/' + parts.slice(0, -1).join('/');
  }
  return parts.slice(0, -1).join('/');
}

// The path-bar segments of `path`: an absolute path starts with a "/" segment for the root;
// each segment knows the folder it stands for (where a click leads and where a drop moves to).
export function segments(path) {
  const parts = pieces(path);
  const out = [];
  const absolute = isAbsolute(path);
  if (absolute) out.push({ label: '/', target: '/' });
  parts.forEach((name, k) => {
    const joined = parts.slice(0, k + 1).join('/');
    out.push({ label: name, target: absolute ? '/' + joined : joined });
  });
  return out;
}

// The last name of a path, as error messages show it.
export function baseName(path) {
  const i = path.lastIndexOf('/');
  return i === -1 ? path : path.slice(i + 1);
}

// How much of a file's name a rename selects: the name up to its extension, so typing
// keeps the kind of file. A name whose only dot leads it (".profile") has no extension.
export function stemLength(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? dot : name.length;
}
