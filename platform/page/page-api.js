// The page side of the shell's IPC: the first script of every window, run at
// document start before any of the page's own scripts. The shell prepends
//   window.__NALVO_IPC_INIT__ = {label: "...", token: "..."};
// and delivers events, channel messages and focus changes by calling
// __event, __channel and __focus on window.__NALVO_IPC__, in order.
(function () {
  "use strict";

  const init = window.__NALVO_IPC_INIT__;
  // The token must not stay visible to the page, on any run of this file.
  try {
    delete window.__NALVO_IPC_INIT__;
  } catch (_) {
    // A non-configurable global can only come from the page itself; ignore it.
  }
  if (Object.prototype.hasOwnProperty.call(window, "__NALVO_IPC__")) {
    return;
  }

  const label = init && typeof init.label === "string" ? init.label : "";
  const token = init && typeof init.token === "string" ? init.token : "";

  // Taken now, before the page can replace them: every request carries the
  // token, so a page-installed fetch must never see it. Bound here, so no later
  // Function.prototype.call of the page's sits between us and the engine.
  const transportFetch = typeof window.fetch === "function" ? window.fetch.bind(window) : null;
  const stringify = JSON.stringify;
  const parseJson = JSON.parse;
  const consoleError = console.error.bind(console);
  const toStringTag = Object.prototype.toString;

  const IPC_PATH = "nalvo://localhost/__nalvo_ipc__/";
  const TOKEN_HEADER = "X-Nalvo-Ipc-Token";

  function failureText(error) {
    if (typeof error === "string") {
      return error;
    }
    if (error !== null && typeof error === "object" && error.message) {
      return String(error.message);
    }
    try {
      return String(error);
    } catch (_) {
      return "unknown error";
    }
  }

  function report(what, error) {
    try {
      consoleError("[Nalvo IPC] " + what + ":", error);
    } catch (_) {
      // A broken console must not stop delivery.
    }
  }

  // Calls a page callback; neither a throw nor a rejected promise from it
  // may reach the caller, which still has other callbacks to run.
  function callHandler(what, handler, value) {
    try {
      const result = handler(value);
      if (result !== null && typeof result === "object" && typeof result.then === "function") {
        result.then(undefined, (error) => report(what, error));
      }
    } catch (error) {
      report(what, error);
    }
  }

  function isArrayBuffer(value) {
    // Works for buffers made in another realm too.
    return toStringTag.call(value) === "[object ArrayBuffer]";
  }

  function rawBytes(args) {
    if (isArrayBuffer(args)) {
      return new Uint8Array(args);
    }
    if (ArrayBuffer.isView(args)) {
      return new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    }
    return null;
  }

  // The caller's headers, except the two that the transport owns. The record
  // has no prototype: the token goes into it later, and neither that store nor
  // the engine's reading of it may pass through a setter or getter the page put
  // on Object.prototype (a literal, so no page-replaceable Object.create is called).
  function callerHeaders(headers) {
    const out = { __proto__: null };
    if (headers === undefined || headers === null) {
      return out;
    }
    if (typeof headers !== "object") {
      throw new TypeError("options.headers must be an object");
    }
    const entries = typeof headers.entries === "function" && typeof headers.forEach === "function"
      ? Array.from(headers.entries())
      : Object.entries(headers);
    for (const [name, value] of entries) {
      const lower = String(name).toLowerCase();
      if (lower === "content-type" || lower === TOKEN_HEADER.toLowerCase()) {
        continue;
      }
      out[name] = String(value);
    }
    return out;
  }

  function mediaType(response) {
    const value = response.headers && typeof response.headers.get === "function"
      ? response.headers.get("content-type")
      : null;
    return value ? String(value).split(";")[0].trim().toLowerCase() : "";
  }

  // The one way a command reaches the shell.
  async function transport(cmd, body, headers) {
    if (transportFetch === null) {
      throw "IPC transport unavailable";
    }
    // The engine reads every request option by name; without a prototype, an
    // option we leave out cannot reach a page getter that would read `headers`.
    const response = await transportFetch(IPC_PATH + encodeURIComponent(cmd), {
      __proto__: null,
      method: "POST",
      headers,
      body,
    });
    if (response.status !== 200) {
      throw await response.text();
    }
    const kind = mediaType(response);
    if (kind === "application/json") {
      const text = await response.text();
      return text === "" ? null : parseJson(text);
    }
    if (kind === "application/octet-stream") {
      return await response.arrayBuffer();
    }
    throw "unexpected IPC answer type \"" + kind + "\" for " + cmd;
  }

  async function invoke(cmd, args, options) {
    try {
      if (typeof cmd !== "string" || cmd === "") {
        throw new TypeError("command name must be a non-empty string");
      }
      const headers = callerHeaders(options && options.headers);
      let body;
      const bytes = rawBytes(args);
      if (bytes !== null) {
        headers["Content-Type"] = "application/octet-stream";
        body = bytes;
      } else if (args === undefined || args === null || (typeof args === "object" && !Array.isArray(args))) {
        headers["Content-Type"] = "application/json";
        body = stringify(args ?? {});
      } else {
        throw new TypeError("arguments of " + cmd + " must be an object or bytes");
      }
      headers[TOKEN_HEADER] = token;
      return await transport(cmd, body, headers);
    } catch (error) {
      releaseChannels(args);
      throw failureText(error);
    }
  }

  // Events: the shell sends a page only events emitted to all windows or to
  // this window; a listener's target narrows that to one emitted-to label.
  const eventListeners = new Map();
  let nextListenerId = 1;

  function listen(event, handler, options) {
    if (typeof event !== "string" || event === "") {
      return Promise.reject("event name must be a non-empty string");
    }
    if (typeof handler !== "function") {
      return Promise.reject("event handler must be a function");
    }
    const target = options && typeof options.target === "string" ? options.target : null;
    const id = nextListenerId++;
    eventListeners.set(id, { event, handler, target });
    return Promise.resolve(() => {
      eventListeners.delete(id);
    });
  }

  function deliverEvent(name, emittedTo, payload) {
    const to = emittedTo === undefined ? null : emittedTo;
    if (to !== null && to !== label) {
      return;
    }
    // Listeners added by a handler wait for the next event; removed ones get nothing more.
    for (const [id, entry] of Array.from(eventListeners)) {
      if (entry.event !== name || !eventListeners.has(id)) {
        continue;
      }
      if (entry.target !== null && to !== null && to !== entry.target) {
        continue;
      }
      callHandler("handler of \"" + name + "\" failed", entry.handler, { event: name, id, payload });
    }
  }

  function emit(event, payload) {
    return invoke("event|emit", { event, payload });
  }

  function emitTo(target, event, payload) {
    return invoke("event|emit_to", { target, event, payload });
  }

  // Reply channels: messages arrive in order and wait for onmessage. The map
  // routes messages only; a channel leaves it with its terminal message, or
  // when the request that carried it failed (a refused request sends none).
  const channels = new Map();
  const objectKeys = Object.keys;
  const isBufferView = ArrayBuffer.isView;

  function isTerminal(message) {
    return message !== null && typeof message === "object" && (message.event === "result" || message.event === "error");
  }

  function releaseChannels(args, depth = 0) {
    if (args === null || typeof args !== "object" || depth > 8 || isBufferView(args) || args instanceof ArrayBuffer) {
      return;
    }
    if (args instanceof Channel) {
      channels.delete(args.id);
      return;
    }
    try {
      for (const key of objectKeys(args)) {
        releaseChannels(args[key], depth + 1);
      }
    } catch (_) {
      // A getter of the page's arguments threw: what it hid stays registered.
    }
  }
  let nextChannelId = 1;
  let deliverToChannel;

  class Channel {
    #id;
    #handler = null;
    #queue = [];
    #draining = false;

    constructor() {
      this.#id = nextChannelId++;
      channels.set(this.#id, this);
    }

    get id() {
      return this.#id;
    }

    get onmessage() {
      return this.#handler;
    }

    set onmessage(handler) {
      this.#handler = typeof handler === "function" ? handler : null;
      this.#drain();
    }

    toJSON() {
      return { __nalvoChannel: this.#id };
    }

    #drain() {
      // A handler that causes another delivery must not overtake the queue.
      if (this.#draining) {
        return;
      }
      this.#draining = true;
      try {
        while (this.#handler !== null && this.#queue.length > 0) {
          callHandler("channel handler failed", this.#handler, this.#queue.shift());
        }
      } finally {
        this.#draining = false;
      }
    }

    static {
      deliverToChannel = (channel, message) => {
        channel.#queue.push(message);
        channel.#drain();
      };
    }
  }

  function deliverChannel(id, message) {
    const channel = channels.get(id);
    if (channel === undefined) {
      report("message for unknown channel " + id + " dropped", message);
      return;
    }
    if (isTerminal(message)) {
      channels.delete(id);
    }
    deliverToChannel(channel, message);
  }

  const focusListeners = new Map();
  let nextFocusId = 1;

  function onFocusChanged(handler) {
    if (typeof handler !== "function") {
      return Promise.reject("focus handler must be a function");
    }
    const id = nextFocusId++;
    focusListeners.set(id, handler);
    return Promise.resolve(() => {
      focusListeners.delete(id);
    });
  }

  function deliverFocus(focused) {
    for (const [id, handler] of Array.from(focusListeners)) {
      if (focusListeners.has(id)) {
        callHandler("focus handler failed", handler, { payload: focused });
      }
    }
  }

  const api = Object.freeze({
    invoke,
    listen,
    emit,
    emitTo,
    Channel,
    currentWindow: Object.freeze({ label, onFocusChanged }),
    __event: deliverEvent,
    __channel: deliverChannel,
    __focus: deliverFocus,
  });
  Object.freeze(Channel.prototype);
  Object.freeze(Channel);

  Object.defineProperty(window, "__NALVO_IPC__", {
    value: api,
    enumerable: false,
    writable: false,
    configurable: false,
  });
})();
