// How a call reaches the desktop shell. Everything the page asks of the native side goes
// through `call(cmd, args)`, which resolves with the reply's JSON value or rejects with the
// command's error text. Two transports:
//  - the program's WebKit script message handler, whose postMessage returns a promise;
//  - a stand-in installed by browser tests as `window.__sorviTransport` before the page's
//    script runs (it has the same `call`).

// Name of the script message handler the shell registers on the page's content manager.
export const HANDLER_NAME = 'sorvi';

// One message: {cmd, args}. The handler's promise resolves with {ok: value} when the command
// succeeds and {err: value} when it fails (value: the command's JSON reply or error text);
// a reply may also arrive as the JSON text of that object. A rejected postMessage (the
// handler itself failed) carries its text as the error message.
export function encodeCall(cmd, args) {
  return { cmd, args: args ?? {} };
}

const own = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

// The command's value, or a throw of its error value.
export function decodeReply(reply) {
  if (typeof reply === 'string') {
    try {
      reply = JSON.parse(reply);
    } catch {
      throw `Malformed reply from the desktop shell: ${reply}`;
    }
  }
  if (reply && typeof reply === 'object' && !Array.isArray(reply)) {
    if (own(reply, 'err')) throw reply.err;
    if (own(reply, 'ok')) return reply.ok ?? null;
  }
  throw `Malformed reply from the desktop shell: ${JSON.stringify(reply)}`;
}

function webkitTransport(handler) {
  return {
    async call(cmd, args) {
      let reply;
      try {
        reply = await handler.postMessage(encodeCall(cmd, args));
      } catch (err) {
        throw err instanceof Error ? err.message : err;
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
