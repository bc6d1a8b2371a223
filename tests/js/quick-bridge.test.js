"use strict";
const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { makePage, settle, plain } = require("./helpers");

const T = { timeout: 5000 };
const bridgeSource = fs.readFileSync(path.join(__dirname, "..", "..", "src", "scripts", "quick_bridge.js"), "utf8");

// A page API whose registrations complete only when the test says so.
// `failing` maps an event name to "reject" (the registration fails) or "throw" (listen throws).
function fakeIpc(window, { label = "quick-nalvo", autoRegister = true, failing = {} } = {}) {
  const calls = [];
  const listeners = [];
  const waiting = [];
  let answer = () => Promise.resolve(null);
  window.__NALVO_IPC__ = {
    invoke(cmd, args) {
      calls.push({ cmd, args: plain(args), argumentCount: arguments.length });
      return answer(cmd, args);
    },
    listen(event, handler, options) {
      listeners.push({ event, handler, target: options && options.target });
      if (failing[event] === "throw") throw new Error(`cannot listen to ${event}`);
      if (failing[event] === "reject") return window.Promise.reject(new Error(`cannot listen to ${event}`));
      let done;
      const registration = new window.Promise((resolve) => {
        done = () => resolve(() => {});
      });
      if (autoRegister) done();
      else waiting.push(done);
      return registration;
    },
    currentWindow: { label },
  };
  return {
    calls,
    listeners,
    answerWith(fn) {
      answer = fn;
    },
    completeRegistrations() {
      while (waiting.length > 0) waiting.shift()();
    },
    fire(event, payload) {
      for (const l of listeners.filter((entry) => entry.event === event)) l.handler({ event, id: 1, payload });
    },
  };
}

function loadBridge({ html = "", platform = "windows", ...options } = {}) {
  let fake;
  const page = makePage({
    html: `<!doctype html><html><head></head><body>${html}</body></html>`,
    setup(window) {
      fake = fakeIpc(window, options);
    },
  });
  page.run(`window.__NALVO_DESKTOP_PLATFORM__ = "${platform}";\n` + bridgeSource);
  return { ...page, fake, bridge: page.window.QuickNalvoBridge };
}

function pageEvents(window, names) {
  const seen = [];
  for (const name of names) window.addEventListener(name, (event) => seen.push([name, event.detail]));
  return seen;
}

describe("start of the bridge", () => {
  test("registers for reviews at once, targeted at its own window; a second run changes nothing", T, () => {
    const { window, run, fake, bridge } = loadBridge({ label: "quick-nalvo-review-a" });
    assert.deepEqual(fake.listeners.map((l) => [l.event, l.target]), [["quick-nalvo:review", "quick-nalvo-review-a"]]);
    run(bridgeSource);
    assert.equal(window.QuickNalvoBridge, bridge);
    assert.equal(fake.listeners.length, 1);

    const seen = pageEvents(window, ["nalvo-native:review"]);
    fake.fire("quick-nalvo:review", null);
    assert.deepEqual(plain(seen), [["nalvo-native:review", null]]);
    assert.equal(window.__NALVO_QUICK_PRESENTATION__, undefined);
  });

  test("animation playback follows the platform", T, () => {
    assert.equal(loadBridge().bridge.animationPlayback, "video");
    assert.equal(loadBridge({ platform: "macos" }).bridge.animationPlayback, "frames");
  });
});

describe("members", () => {
  // [member, call arguments, command, argument object (undefined: none given), returns the promise]
  const cases = [
    ["close", [], "quick_nalvo_hide", {}, true],
    ["hideImmediate", [], "quick_nalvo_hide", {}, true],
    ["openSignIn", [], "quick_nalvo_sign_in", undefined, true],
    ["openReviewWindows", [["a", "b"]], "quick_nalvo_open_reviews", { deliveryIds: ["a", "b"] }, true],
    ["resumeReview", ["a"], "quick_nalvo_resume_review", { deliveryId: "a" }, true],
    ["completeReview", [], "quick_nalvo_complete_review", undefined, true],
    ["onNalvoStart", [], "quick_nalvo_nalvo_start", undefined, false],
    ["resizeToContent", [300], "quick_nalvo_resize_to_content", { height: 300, grow: false }, false],
    ["resizeToContent", [300, "yes"], "quick_nalvo_resize_to_content", { height: 300, grow: true }, false],
    ["resizeToContent", [300, 0], "quick_nalvo_resize_to_content", { height: 300, grow: false }, false],
    ["getClipboardContext", [], "get_clipboard_context", undefined, true],
    ["openExternal", ["https://a.example/"], "open_external", { url: "https://a.example/" }, true],
  ];
  for (const [member, args, cmd, expected, returns] of cases) {
    test(`${member}(${JSON.stringify(args)})`, T, async () => {
      const { window, fake, bridge } = loadBridge();
      fake.answerWith(() => Promise.resolve("answer"));
      const result = bridge[member](...args);
      await settle(window);
      assert.equal(fake.calls.length, 1);
      assert.equal(fake.calls[0].cmd, cmd);
      assert.deepEqual(fake.calls[0].args, expected);
      if (expected === undefined) assert.equal(fake.calls[0].argumentCount, 1);
      if (returns) assert.equal(await result, "answer");
      else assert.equal(result, undefined);
    });
  }

  test("the shell's refusal reaches the page; fire-and-forget members swallow theirs", T, async () => {
    const { window, fake, bridge } = loadBridge();
    fake.answerWith(() => Promise.reject("Only the inbox reader can open review windows"));
    await assert.rejects(bridge.openReviewWindows(["a"]), (error) => error === "Only the inbox reader can open review windows");
    // Would surface as unhandled rejections if they leaked.
    bridge.onNalvoStart();
    bridge.resizeToContent(200, true);
    bridge.onReady();
    await settle(window, 5);
    assert.deepEqual(fake.calls.map((c) => c.cmd), [
      "quick_nalvo_open_reviews", "quick_nalvo_nalvo_start", "quick_nalvo_resize_to_content", "quick_nalvo_ready",
    ]);
  });
});

describe("events and the presentation identifier", () => {
  test("show stores the identifier, calls back, then dispatches the page event; close quotes the latest", T, async () => {
    const { window, fake, bridge } = loadBridge();
    const order = [];
    window.addEventListener("nalvo-native:show", () => order.push(["page", window.__NALVO_QUICK_PRESENTATION__]));
    bridge.onShow((payload) => order.push(["callback", plain(payload), window.__NALVO_QUICK_PRESENTATION__]));
    let resets = 0;
    let dismissals = [];
    bridge.onReset((...args) => (resets += 1 + args.length));
    bridge.onDismiss((...args) => dismissals.push(args.length));
    assert.deepEqual(fake.listeners.map((l) => [l.event, l.target]), [
      ["quick-nalvo:review", "quick-nalvo"], ["quick-nalvo:show", "quick-nalvo"],
      ["quick-nalvo:reset", "quick-nalvo"], ["quick-nalvo:dismiss", "quick-nalvo"],
    ]);

    const payload = (id) => ({ hasImage: false, isUrl: true, presentationId: id, text: "https://a.example/" });
    fake.fire("quick-nalvo:show", payload(3));
    fake.fire("quick-nalvo:show", payload(4));
    assert.deepEqual(order, [
      ["callback", payload(3), 3], ["page", 3], ["callback", payload(4), 4], ["page", 4],
    ]);
    bridge.close();
    await settle(window);
    assert.deepEqual(fake.calls[0], { cmd: "quick_nalvo_hide", args: { presentationId: 4 }, argumentCount: 2 });

    fake.fire("quick-nalvo:reset", null);
    fake.fire("quick-nalvo:dismiss", null);
    assert.equal(resets, 1);
    assert.deepEqual(dismissals, [0]);
  });

  test("a throwing show callback still dispatches the page event", T, () => {
    const { window, fake, bridge } = loadBridge();
    let pageEvents = 0;
    window.addEventListener("nalvo-native:show", () => pageEvents++);
    bridge.onShow(() => {
      throw new Error("page bug");
    });
    assert.throws(() => fake.fire("quick-nalvo:show", { presentationId: 1 }), /page bug/);
    assert.equal(pageEvents, 1);
    assert.equal(window.__NALVO_QUICK_PRESENTATION__, 1);
  });
});

describe("readiness", () => {
  test("waits for the registrations made before it, then sends the flags as they are then", T, async () => {
    const { window, fake, bridge } = loadBridge({ autoRegister: false });
    bridge.setDraftAvailable("draft");
    bridge.onReady();
    bridge.setSessionAvailable(true);
    await settle(window, 5);
    assert.deepEqual(fake.calls, [], "the review registration is still pending");
    fake.completeRegistrations();
    await settle(window, 5);
    assert.deepEqual(fake.calls.map((c) => [c.cmd, c.args]), [["quick_nalvo_ready", { hasSession: true, hasDraft: true }]]);
  });

  test("includes the callback registrations made before it, and not those made after", T, async () => {
    const { window, fake, bridge } = loadBridge({ autoRegister: false });
    bridge.onShow(() => {});
    const waitingBefore = fake.listeners.length;
    bridge.onReady();
    fake.completeRegistrations();
    bridge.onDismiss(() => {});  // its registration never completes
    await settle(window, 5);
    assert.equal(waitingBefore, 2);
    assert.deepEqual(fake.calls.map((c) => [c.cmd, c.args]), [["quick_nalvo_ready", { hasSession: false, hasDraft: false }]]);
  });

  for (const how of ["reject", "throw"]) {
    test(`a registration that fails (${how}) before it still lets readiness through`, T, async () => {
      const { window, fake, bridge } = loadBridge({ failing: { "quick-nalvo:show": how } });
      bridge.onShow(() => {}).catch(() => {});
      bridge.onReady();
      await settle(window, 5);
      assert.deepEqual(fake.calls.map((c) => [c.cmd, c.args]), [["quick_nalvo_ready", { hasSession: false, hasDraft: false }]]);
    });
  }
});

describe("dragging", () => {
  const html = `
    <header data-qc-drag id="bar">
      <span id="title">Quick Nalvo</span>
      <button id="button"><i id="icon">x</i></button>
      <div data-qc-scroll id="scroll"><p id="scroll-text">body</p></div>
      <a href="#" id="link">link</a>
      <div role="menuitem" id="item">item</div>
      <div contenteditable id="editor">text</div>
      <span class="qc-close" id="close">close</span>
      <div data-radix-collection-item id="radix">r</div>
      <kbd id="kbd">K</kbd>
    </header>
    <main id="outside">content</main>`;
  // [element id, button, starts a drag]
  const cases = [
    ["bar", 0, true],
    ["title", 0, true],
    ["title", 2, false],
    ["title", 1, false],
    ["button", 0, false],
    ["icon", 0, false],
    ["scroll", 0, false],
    ["scroll-text", 0, false],
    ["link", 0, false],
    ["item", 0, false],
    ["editor", 0, false],
    ["close", 0, false],
    ["radix", 0, false],
    ["kbd", 0, false],
    ["outside", 0, false],
  ];
  for (const [id, button, drags] of cases) {
    test(`press on #${id} with button ${button}`, T, async () => {
      const { window, document, fake } = loadBridge({ html });
      const event = new window.MouseEvent("mousedown", { bubbles: true, cancelable: true, button });
      document.getElementById(id).dispatchEvent(event);
      await settle(window);
      assert.deepEqual(fake.calls.map((c) => c.cmd), drags ? ["quick_nalvo_start_dragging"] : []);
      assert.equal(event.defaultPrevented, drags);
    });
  }

  test("a press whose default the page already prevented is left alone", T, async () => {
    const { window, document, fake } = loadBridge({ html });
    document.getElementById("title").addEventListener("mousedown", (event) => event.preventDefault());
    document.getElementById("title").dispatchEvent(new window.MouseEvent("mousedown", { bubbles: true, cancelable: true }));
    await settle(window);
    assert.deepEqual(fake.calls, []);
  });

  test("a drag that cannot start only warns", T, async () => {
    const { window, document, fake, logs } = loadBridge({ html });
    fake.answerWith(() => Promise.reject("no mouse button is pressed"));
    document.getElementById("title").dispatchEvent(new window.MouseEvent("mousedown", { bubbles: true, cancelable: true }));
    await settle(window, 5);
    assert.deepEqual(logs.warn, ["[Quick Nalvo] Could not move window no mouse button is pressed"]);
  });
});
