"use strict";
// Loads the injected scripts into a jsdom window the way the shell does:
// as classic scripts, before the page's own content runs.
const fs = require("node:fs");
const path = require("node:path");
const { JSDOM, VirtualConsole } = require("jsdom");

const root = path.resolve(__dirname, "..", "..");
const read = (relative) => fs.readFileSync(path.join(root, relative), "utf8");

const sources = {
  pageApi: read("platform/page/page-api.js"),
  openerLinks: read("platform/page/opener-links.js"),
  shell: read("src/scripts/shell.js"),
};

const PAGE_URL = "nalvo://localhost/index.html";
const EMPTY_PAGE = "<!doctype html><html><head></head><body></body></html>";

// Every test gets its own window; `setup` runs before the document is parsed,
// so it can install globals the scripts read (fetch, a fake page API).
function makePage({ html = EMPTY_PAGE, url = PAGE_URL, setup, inlineScripts = false } = {}) {
  const logs = { error: [], warn: [] };
  const virtualConsole = new VirtualConsole();
  virtualConsole.on("error", (...args) => logs.error.push(args.map(String).join(" ")));
  virtualConsole.on("warn", (...args) => logs.warn.push(args.map(String).join(" ")));
  const dom = new JSDOM(html, {
    url,
    runScripts: inlineScripts ? "dangerously" : "outside-only",
    virtualConsole,
    beforeParse(window) {
      if (setup) setup(window);
    },
  });
  const window = dom.window;
  return { dom, window, document: window.document, logs, run: (source) => window.eval(source) };
}

// Lets pending promise callbacks and zero-delay timers of the window run.
function settle(window, ms = 0) {
  return new Promise((resolve) => window.setTimeout(resolve, ms)).then(
    () => new Promise((resolve) => setImmediate(resolve)),
  );
}

// Objects made in the window's realm have that realm's prototypes.
const plain = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

function click(window, element, init = {}) {
  const event = new window.MouseEvent("click", { bubbles: true, cancelable: true, button: 0, ...init });
  element.dispatchEvent(event);
  return event;
}

// A stand-in for window.__NALVO_IPC__ that records what the shell script asks of it.
function fakeIpc(window, { label = "main" } = {}) {
  const calls = [];
  const subscriptions = [];
  const handlers = new Map();
  const focusHandlers = new Set();
  const channels = [];
  let answer = () => Promise.resolve(null);

  class Channel {
    constructor() {
      this.id = channels.length + 1;
      this.onmessage = null;
      channels.push(this);
    }
    toJSON() {
      return { __nalvoChannel: this.id };
    }
  }

  const ipc = {
    invoke(cmd, args, options) {
      calls.push({ cmd, args, options, argumentCount: arguments.length });
      return answer(cmd, args, options);
    },
    listen(event, handler) {
      subscriptions.push(event);
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return Promise.resolve(() => handlers.get(event).delete(handler));
    },
    Channel,
    currentWindow: {
      label,
      onFocusChanged(handler) {
        subscriptions.push("<focus>");
        focusHandlers.add(handler);
        return Promise.resolve(() => focusHandlers.delete(handler));
      },
    },
  };
  window.__NALVO_IPC__ = ipc;
  return {
    ipc,
    calls,
    subscriptions,
    channels,
    answerWith(fn) {
      answer = fn;
    },
    fire(event, payload) {
      for (const handler of Array.from(handlers.get(event) || [])) handler({ event, id: 1, payload });
    },
    focus(payload) {
      for (const handler of Array.from(focusHandlers)) handler({ payload });
    },
  };
}

module.exports = { sources, makePage, settle, plain, click, fakeIpc, PAGE_URL };
