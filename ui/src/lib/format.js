// Local date and time with numeric year, two-digit month, day, hour and minute on a
// 12-hour clock, in the webview's locale unless one is given.
export function formatDate(ms, locale = undefined) {
  return new Date(ms).toLocaleString(locale, {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    hour12: true,
  });
}

// The text of a failure as the native side sent it: commands reject with the error text
// itself; anything else thrown on the way is shown by its message.
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  if (err === undefined || err === null) return String(err);
  try {
    return JSON.stringify(err);
  } catch {
    return String(err);
  }
}

// Drops a leading "Error:" (any letter case) and the white space after it.
export function cleanError(err) {
  return errorText(err).replace(/^error:\s*/i, '');
}
