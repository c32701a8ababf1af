import { describe, expect, test } from 'vitest';
import { baseName, parentPath, segments, stemLength } from '../../src/lib/paths.js';

describe('parentPath', () => {
  test.each([
    ['/home/me/Docs', '/home/me'],
    ['/home', '/'],
    ['/home/me/', '/home'],
    ['//home//me', '/home'],
    ['/', null], // nothing above the root
    ['//', null],
    ['abc', ''],
    ['a/b', 'a'],
    ['', ''],
    ['/a\\b/c', '/a\\b'], // a backslash is part of a name
  ])('%j -> %j', (path, parent) => {
    expect(parentPath(path)).toBe(parent);
  });
});

describe('segments', () => {
  test.each([
    ['/', [['/', '/']]],
    ['/home/me', [['/', '/'], ['home', '/home'], ['me', '/home/me']]],
    ['/home//me/', [['/', '/'], ['home', '/home'], ['me', '/home/me']]],
    ['rel/dir', [['rel', 'rel'], ['dir', 'rel/dir']]],
    ['', []],
  ])('%j', (path, expected) => {
    expect(segments(path).map((s) => [s.label, s.target])).toEqual(expected);
  });
});

test.each([
  ['/home/me/notes.md', 'notes.md'],
  ['/home/me/dir/', ''],
  ['plain', 'plain'],
  ['/tmp/a\\b.txt', 'a\\b.txt'],
])('baseName(%j) = %j', (path, name) => {
  expect(baseName(path)).toBe(name);
});

test.each([
  ['notes.txt', 5],
  ['archive.tar.gz', 11],
  ['.profile', 8],
  ['README', 6],
  ['trailing.', 8],
  ['', 0],
])('stemLength(%j) is %i', (name, n) => {
  expect(stemLength(name)).toBe(n);
});
