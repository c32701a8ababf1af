// How a call reaches the desktop shell. Everything the page asks of the native side goes
// through `call(cmd, args)`, which resolves with the reply's JSON value or rejects with the
// command's error text. Two transports:
//  - the program's WebKit script message handler, whose postMessage returns a promise;
//  - a stand-in installed by browser tests as `window.__sorviTransport` before the page's
//    script runs (it has the same `call`).

// Name of the script message handler the shell registers on the page's content manager.
export const HANDLER_NAME = 'sorvi';

// One message: {cmd, args}. The reply settles the postMessage promise: success carries the
// command's JSON value (as JSON text or as a plain value); failure rejects with the error
// text as the message.
export function encodeCall(cmd, args) {
  return { cmd, args: args ?? {} };
}

export function decodeReply(reply) {
  if (typeof reply !== 'string') return reply === undefined ? null : reply;
  try {
    return JSON.parse(reply);
  } catch {
    return reply;
  }
}

export function decodeFailure(err) {
  if (err instanceof Error) return decodeReply(err.message);
  return decodeReply(err);
}

function webkitTransport(handler) {
  return {
    async call(cmd, args) {
      let reply;
      try {
        reply = await handler.postMessage(encodeCall(cmd, args));
      } catch (err) {
        throw decodeFailure(err);
      }
      return decodeReply(reply);
    },
  };
}

const missing = {
  call(cmd) {
    return Promise.reject(`The desktop shell is not available (${cmd})`);
  },
};

export function currentTransport() {
  if (typeof window === 'undefined') return missing;
  if (window.__sorviTransport) return window.__sorviTransport;
  const handler = window.webkit?.messageHandlers?.[HANDLER_NAME];
  return handler ? webkitTransport(handler) : missing;
}
