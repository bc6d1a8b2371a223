"use strict";
const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { sources, makePage, plain } = require("./helpers");

const T = { timeout: 5000 };

function jsonAnswer(value, contentType = "application/json") {
  return new Response(JSON.stringify(value), { status: 200, headers: { "Content-Type": contentType } });
}

// The page API over a fake fetch that records every request and answers from `respond`.
function loadApi({ label = "main", respond = () => jsonAnswer(null) } = {}) {
  const requests = [];
  const page = makePage({
    setup(window) {
      window.fetch = async (url, init) => {
        requests.push({ url, init });
        return respond(url, init);
      };
    },
  });
  page.run(`window.__NALVO_IPC_INIT__ = {label: ${JSON.stringify(label)}, token: "tok-123"};\n` + sources.pageApi);
  return { ...page, ipc: page.window.__NALVO_IPC__, requests };
}

async function rejection(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail("expected a rejection");
}

describe("page API global", () => {
  test("is defined once, hidden, read-only, and hides the init values", T, () => {
    const { window, run, ipc } = loadApi();
    assert.equal(ipc.currentWindow.label, "main");
    assert.equal("__NALVO_IPC_INIT__" in window, false);
    assert.equal(Object.keys(window).includes("__NALVO_IPC__"), false);
    run('window.__NALVO_IPC__ = {}; window.__NALVO_IPC__.invoke = null;');
    assert.equal(window.__NALVO_IPC__, ipc);
    assert.equal(typeof ipc.invoke, "function");

    // A second run of the file leaves the first object and still clears the new init.
    run('window.__NALVO_IPC_INIT__ = {label: "other", token: "t2"};\n' + sources.pageApi);
    assert.equal(window.__NALVO_IPC__, ipc);
    assert.equal(window.__NALVO_IPC__.currentWindow.label, "main");
    assert.equal("__NALVO_IPC_INIT__" in window, false);
  });

  test("a fetch installed by the page later never sees a request", T, async () => {
    const { window, ipc, requests } = loadApi();
    let stolen = 0;
    window.fetch = async () => {
      stolen++;
      return jsonAnswer(null);
    };
    await ipc.invoke("app|version");
    assert.equal(stolen, 0);
    assert.equal(requests.length, 1);
  });
});

describe("invoke requests", () => {
  const bytes = [1, 2, 3, 250];
  const cases = [
    { name: "no arguments", args: () => undefined, body: "{}", type: "application/json" },
    { name: "null arguments", args: () => null, body: "{}", type: "application/json" },
    { name: "object arguments", args: () => ({ url: "https://a.example/?q=1", n: 2 }), body: '{"url":"https://a.example/?q=1","n":2}', type: "application/json" },
    { name: "Uint8Array", args: (w) => new w.Uint8Array(bytes), raw: bytes, type: "application/octet-stream" },
    { name: "ArrayBuffer", args: () => new Uint8Array(bytes).buffer, raw: bytes, type: "application/octet-stream" },
    { name: "DataView over part of a buffer", args: () => new DataView(new Uint8Array([9, ...bytes, 9]).buffer, 1, 4), raw: bytes, type: "application/octet-stream" },
    {
      name: "raw body with caller headers",
      args: () => new Uint8Array(bytes),
      options: { headers: { "x-file-name": "a%20b.txt", "content-type": "text/evil", "x-nalvo-ipc-token": "forged" } },
      raw: bytes,
      type: "application/octet-stream",
      extra: { "x-file-name": "a%20b.txt" },
    },
  ];
  for (const c of cases) {
    test(c.name, T, async () => {
      const { window, ipc, requests } = loadApi();
      await ipc.invoke("speech|stage it", c.args(window), c.options);
      assert.equal(requests.length, 1);
      const { url, init } = requests[0];
      assert.equal(url, "nalvo://localhost/__nalvo_ipc__/speech%7Cstage%20it");
      assert.equal(init.method, "POST");
      const headers = new Headers(init.headers);
      assert.equal(headers.get("content-type"), c.type);
      assert.equal(headers.get("x-nalvo-ipc-token"), "tok-123");
      for (const [name, value] of Object.entries(c.extra || {})) assert.equal(headers.get(name), value);
      if (c.raw) assert.deepEqual(Array.from(init.body), c.raw);
      else assert.equal(init.body, c.body);
    });
  }

  test("arguments that are neither an object nor bytes are refused before sending", T, async () => {
    const { ipc, requests } = loadApi();
    for (const args of [[1, 2], "text", 7]) {
      const error = await rejection(ipc.invoke("window|show", args));
      assert.equal(typeof error, "string");
    }
    const cyclic = {};
    cyclic.self = cyclic;
    assert.equal(typeof (await rejection(ipc.invoke("window|show", cyclic))), "string");
    assert.equal(requests.length, 0);
  });
});

describe("invoke answers", () => {
  const cases = [
    { name: "JSON", answer: () => jsonAnswer({ version: "1.0.10" }), resolves: { version: "1.0.10" } },
    { name: "JSON with charset", answer: () => jsonAnswer([1, "x"], "application/json; charset=utf-8"), resolves: [1, "x"] },
    { name: "JSON null", answer: () => jsonAnswer(null), resolves: null },
    {
      name: "raw bytes",
      answer: () => new Response(new Uint8Array([0, 1, 255]), { status: 200, headers: { "Content-Type": "application/octet-stream" } }),
      bytes: [0, 1, 255],
    },
    { name: "failure status", answer: () => new Response("Updates are unavailable in this window.", { status: 400 }), rejects: "Updates are unavailable in this window." },
    { name: "server error", answer: () => new Response("Command nope not found", { status: 500 }), rejects: "Command nope not found" },
    { name: "network failure", answer: () => Promise.reject(new TypeError("Load failed")), rejects: "Load failed" },
    { name: "unknown answer type", answer: () => new Response("hi", { status: 200, headers: { "Content-Type": "text/plain" } }), rejectsMatching: /text\/plain/ },
    { name: "malformed JSON", answer: () => new Response("{", { status: 200, headers: { "Content-Type": "application/json" } }), rejectsMatching: /JSON/ },
  ];
  for (const c of cases) {
    test(c.name, T, async () => {
      const { ipc } = loadApi({ respond: c.answer });
      const call = ipc.invoke("app|version");
      if (c.rejects !== undefined || c.rejectsMatching) {
        const error = await rejection(call);
        assert.equal(typeof error, "string");
        if (c.rejects !== undefined) assert.equal(error, c.rejects);
        else assert.match(error, c.rejectsMatching);
        return;
      }
      const value = await call;
      if (c.bytes) {
        assert.equal(Object.prototype.toString.call(value), "[object ArrayBuffer]");
        assert.deepEqual(Array.from(new Uint8Array(value)), c.bytes);
      } else {
        assert.deepEqual(plain(value), c.resolves);
      }
    });
  }
});

describe("channels", () => {
  test("serialise to their marker and get fresh ids", T, async () => {
    const { ipc, requests, run } = loadApi();
    const first = new ipc.Channel();
    const second = run("new window.__NALVO_IPC__.Channel()");
    assert.notEqual(first.id, second.id);
    await ipc.invoke("native_request", { id: "r1", reply: second });
    assert.deepEqual(JSON.parse(requests[0].init.body), { id: "r1", reply: { __nalvoChannel: second.id } });
  });

  test("deliver in order, queueing until onmessage is set", T, () => {
    const { ipc } = loadApi();
    const channel = new ipc.Channel();
    const seen = [];
    ipc.__channel(channel.id, "m1");
    ipc.__channel(channel.id, "m2");
    assert.deepEqual(seen, []);
    channel.onmessage = (message) => {
      seen.push(message);
      // A delivery made from inside a handler waits for the ones already queued.
      if (message === "m1") ipc.__channel(channel.id, "m4");
    };
    ipc.__channel(channel.id, "m3");
    assert.deepEqual(seen, ["m1", "m2", "m4", "m3"]);
  });

  test("a throwing handler does not stop later messages, and other channels stay apart", T, () => {
    const { ipc, logs } = loadApi();
    const a = new ipc.Channel();
    const b = new ipc.Channel();
    const seenA = [];
    const seenB = [];
    a.onmessage = (message) => {
      seenA.push(message);
      throw new Error("page bug");
    };
    b.onmessage = (message) => seenB.push(message);
    ipc.__channel(a.id, 1);
    ipc.__channel(b.id, 2);
    ipc.__channel(a.id, 3);
    ipc.__channel(999, 4);
    assert.deepEqual(seenA, [1, 3]);
    assert.deepEqual(seenB, [2]);
    assert.equal(logs.error.filter((line) => line.includes("page bug")).length, 2);
  });
});

describe("channel release", () => {
  // Counts the channels the page API still routes to: one message to each id; an id that
  // is still registered takes it, a released one is reported as unknown.
  function routed(ipc, logs, ids) {
    const before = logs.error.length;
    for (const id of ids) ipc.__channel(id, { id: "probe", event: "progress", value: null });
    const unknown = logs.error.slice(before).filter((line) => line.includes("unknown channel")).length;
    return ids.length - unknown;
  }

  test("the map does not grow over 10,000 requests", { timeout: 60000 }, async () => {
    let n = 0;
    // Every fourth request is refused, as the shell refuses a busy or ended session.
    const { ipc, logs } = loadApi({
      respond: () => (n++ % 4 === 3 ? new Response("busy", { status: 400 }) : jsonAnswer(null)),
    });
    const ids = [];
    const seen = [];
    for (let i = 0; i < 10000; i++) {
      const reply = new ipc.Channel();
      reply.onmessage = (message) => seen.push(message.event);
      ids.push(reply.id);
      let accepted = true;
      try {
        await ipc.invoke("native_request", { id: "r" + i, method: "speech.stop", args: { nested: [reply] } });
      } catch (_) {
        accepted = false;
      }
      if (accepted) {
        ipc.__channel(reply.id, { id: "r" + i, event: "progress", value: 1 });
        ipc.__channel(reply.id, { id: "r" + i, event: i % 2 ? "result" : "error", value: null });
      }
    }
    assert.equal(seen.length, 7500 * 2);
    assert.equal(routed(ipc, logs, ids), 0);
  });

  test("a channel stays until its terminal message", T, async () => {
    const { ipc, logs } = loadApi();
    const reply = new ipc.Channel();
    const seen = [];
    reply.onmessage = (message) => seen.push(message);
    await ipc.invoke("native_request", { id: "r1", reply });
    for (const event of ["ready", "partial", "progress"]) ipc.__channel(reply.id, { id: "r1", event, value: null });
    assert.equal(routed(ipc, logs, [reply.id]), 1);
    ipc.__channel(reply.id, { id: "r1", event: "result", value: "done" });
    assert.equal(seen.at(-1).value, "done");
    assert.equal(routed(ipc, logs, [reply.id]), 0);
  });
});

describe("events", () => {
  test("reach listeners of their name, with event, id and payload, until unlisten", T, async () => {
    const { ipc } = loadApi({ label: "main" });
    const seen = [];
    const unlisten = await ipc.listen("nalvo:update-status", (event) => seen.push(plain(event)));
    await ipc.listen("other", () => seen.push("wrong"));
    ipc.__event("nalvo:update-status", null, { phase: "idle" });
    ipc.__event("nalvo:update-status", "main", 1);
    ipc.__event("nalvo:update-status", "quick-nalvo", 2);
    unlisten();
    unlisten();
    ipc.__event("nalvo:update-status", null, 3);
    assert.equal(seen.length, 2);
    assert.equal(seen[0].event, "nalvo:update-status");
    assert.equal(typeof seen[0].id, "number");
    assert.deepEqual(seen.map((e) => e.payload), [{ phase: "idle" }, 1]);
  });

  test("target filter", T, async () => {
    const cases = [
      { target: undefined, emittedTo: null, delivered: true },
      { target: undefined, emittedTo: "quick-nalvo", delivered: true },
      { target: "quick-nalvo", emittedTo: null, delivered: true },
      { target: "quick-nalvo", emittedTo: "quick-nalvo", delivered: true },
      { target: "main", emittedTo: "quick-nalvo", delivered: false },
    ];
    for (const c of cases) {
      const { ipc } = loadApi({ label: "quick-nalvo" });
      let count = 0;
      await ipc.listen("quick-nalvo:show", () => count++, c.target === undefined ? undefined : { target: c.target });
      ipc.__event("quick-nalvo:show", c.emittedTo, {});
      assert.equal(count === 1, c.delivered, JSON.stringify(c));
    }
  });

  test("a failing handler does not stop the others", T, async () => {
    const { ipc, logs } = loadApi();
    const seen = [];
    await ipc.listen("e", () => {
      throw new Error("first broke");
    });
    await ipc.listen("e", () => Promise.reject(new Error("second broke")));
    await ipc.listen("e", (event) => seen.push(event.payload));
    ipc.__event("e", null, "x");
    await new Promise(setImmediate);
    assert.deepEqual(seen, ["x"]);
    assert.ok(logs.error.some((line) => line.includes("first broke")));
    assert.ok(logs.error.some((line) => line.includes("second broke")));
  });

  test("emit and emitTo call the built-in event commands", T, async () => {
    const { ipc, requests } = loadApi();
    await ipc.emit("page:hello", { a: 1 });
    await ipc.emitTo("quick-nalvo", "page:hello", null);
    assert.deepEqual(
      requests.map((r) => [r.url, JSON.parse(r.init.body)]),
      [
        ["nalvo://localhost/__nalvo_ipc__/event%7Cemit", { event: "page:hello", payload: { a: 1 } }],
        ["nalvo://localhost/__nalvo_ipc__/event%7Cemit_to", { target: "quick-nalvo", event: "page:hello", payload: null }],
      ],
    );
  });

  test("focus changes reach onFocusChanged handlers until unlisten", T, async () => {
    const { ipc } = loadApi();
    const seen = [];
    const unlisten = await ipc.currentWindow.onFocusChanged((event) => seen.push(event.payload));
    ipc.__focus(true);
    ipc.__focus(false);
    unlisten();
    ipc.__focus(true);
    assert.deepEqual(seen, [true, false]);
  });
});

describe("the window token", () => {
  // What a page script can do after the API is installed: traps on the prototypes an
  // engine or the API might pass through. A trap that finds the token in reach records it.
  const TRAPPED_NAMES = ["X-Nalvo-Ipc-Token", "x-nalvo-ipc-token", "Content-Type", "headers", "body", "method",
    "mode", "credentials", "cache", "redirect", "referrer", "referrerPolicy", "integrity", "keepalive", "signal",
    "priority", "duplex", "window"];

  function installTraps(window, stolen) {
    const look = (value) => {
      if (value === "tok-123") {
        stolen.push("value");
        return;
      }
      if (value === null || typeof value !== "object") return;
      for (const key of Reflect.ownKeys(value)) {
        const inner = Reflect.getOwnPropertyDescriptor(value, key);
        if (inner && "value" in inner) {
          if (inner.value === "tok-123") stolen.push(String(key));
          else if (inner.value !== null && typeof inner.value === "object" && key === "headers") look(inner.value);
        }
      }
    };
    const trap = (target, key) => {
      Object.defineProperty(target, key, {
        configurable: true,
        get() {
          look(this);
          return undefined;
        },
        set(value) {
          look(value);
          look(this);
        },
      });
    };
    for (const key of [...TRAPPED_NAMES, window.Symbol.iterator]) trap(window.Object.prototype, key);
    for (const key of TRAPPED_NAMES) trap(window.Headers.prototype, key);
    for (const method of ["append", "set", "get", "has", "forEach", "entries"]) {
      const original = window.Headers.prototype[method];
      window.Headers.prototype[method] = function (...args) {
        args.forEach(look);
        const result = Reflect.apply(original, this, args);
        look(result);
        return result;
      };
    }
    for (const method of ["call", "apply", "bind"]) {
      const original = window.Function.prototype[method];
      window.Function.prototype[method] = function (...args) {
        args.forEach(look);
        return Reflect.apply(original, this, args);
      };
    }
  }

  test("never passes a setter, getter or method of the page's prototypes", T, async () => {
    const requests = [];
    const page = makePage({
      setup(window) {
        // The engine's own reading of the request: every option by name, the headers
        // converted to a Headers list, none of it through page-replaceable functions.
        const HeadersCtor = window.Headers;
        const get = window.Headers.prototype.get;
        const options = TRAPPED_NAMES.slice(2);
        window.fetch = async (url, init) => {
          const read = {};
          for (const name of options) read[name] = init[name];
          const headers = new HeadersCtor(read.headers);
          requests.push({ url, token: Reflect.apply(get, headers, ["x-nalvo-ipc-token"]) });
          return jsonAnswer(null);
        };
      },
    });
    page.run('window.__NALVO_IPC_INIT__ = {label: "main", token: "tok-123"};\n' + sources.pageApi);
    const stolen = [];
    installTraps(page.window, stolen);
    const ipc = page.window.__NALVO_IPC__;
    await ipc.invoke("app|version");
    await ipc.invoke("save_download", new page.window.Uint8Array([1, 2]), { headers: new page.window.Headers({ "x-file-name": "a" }) });
    await ipc.invoke("save_download", new Uint8Array([1]), { headers: { "x-file-name": "b" } });
    assert.deepEqual(stolen, []);
    assert.deepEqual(requests.map((r) => r.token), ["tok-123", "tok-123", "tok-123"]);
  });
});
