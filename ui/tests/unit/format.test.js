import { describe, expect, test } from 'vitest';
import { cleanError, errorText, formatDate } from '../../src/lib/format.js';
import { parseDragPayload } from '../../src/lib/drag.js';
import { clampItemSize } from '../../src/lib/zoom.js';

describe('formatDate', () => {
  test.each([
    [new Date(2024, 0, 31, 15, 5), '01/31/2024, 03:05 PM'],
    [new Date(2023, 11, 1, 0, 7), '12/01/2023, 12:07 AM'],
    [new Date(2025, 6, 4, 12, 0), '07/04/2025, 12:00 PM'],
  ])('%s in en-US', (date, text) => {
    expect(formatDate(date.getTime(), 'en-US')).toBe(text);
  });

  test('reads milliseconds as local time', () => {
    const ms = new Date(2024, 1, 29, 23, 59).getTime();
    expect(formatDate(ms, 'en-GB')).toBe('29/02/2024, 11:59 pm');
  });
});

describe('error texts', () => {
  test.each([
    ['Error: disk full', 'disk full'],
    ['error:   disk full', 'disk full'],
    ['ERROR:\tx', 'x'],
    ['eRrOr:x', 'x'],
    ['Some Error: inside', 'Some Error: inside'],
    ['Permission denied (os error 13)', 'Permission denied (os error 13)'],
    ['', ''],
  ])('cleanError(%j) = %j', (raw, cleaned) => {
    expect(cleanError(raw)).toBe(cleaned);
  });

  test('thrown values of other kinds', () => {
    expect(errorText(new Error('Error: boom'))).toBe('Error: boom');
    expect(cleanError(new Error('Error: boom'))).toBe('boom');
    expect(errorText({ code: 2 })).toBe('{"code":2}');
    expect(errorText(null)).toBe('null');
  });
});

test.each([
  ['["/a","/b"]', ['/a', '/b']],
  ['[]', []],
  ['"/a"', null], // a bare string must not be walked letter by letter
  ['{"0":"/a"}', null],
  ['[1,2]', null],
  ['not json', null],
  ['', null],
])('drag payload %j', (text, paths) => {
  expect(parseDragPayload(text)).toEqual(paths);
});

test.each([
  [50, 60],
  [60, 60],
  [70, 70],
  [512, 512],
  [522, 512],
])('clampItemSize(%i) = %i', (size, clamped) => {
  expect(clampItemSize(size)).toBe(clamped);
});
