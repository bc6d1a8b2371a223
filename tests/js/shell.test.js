"use strict";
const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { sources, makePage, settle, plain, click, fakeIpc } = require("./helpers");

const T = { timeout: 5000 };
const GLOBALS = 'window.__NALVO_DESKTOP_PLATFORM__ = "windows";\nwindow.__NALVO_DISTRIBUTION_CHANNEL__ = "direct";\n';

function loadShell({ html = "", globals = GLOBALS } = {}) {
  let fake;
  const page = makePage({
    html: `<!doctype html><html><head></head><body>${html}</body></html>`,
    setup(window) {
      fake = fakeIpc(window);
    },
  });
  page.run(globals + sources.shell);
  return { ...page, fake, shell: page.window.NalvoDesktopShell };
}

function recordDomEvents(window, names) {
  const seen = [];
  for (const name of names) window.addEventListener(name, (event) => seen.push([name, event.detail]));
  return seen;
}

describe("start of the shell script", () => {
  test("subscribes in order, and a second run keeps the first object and adds no relays", T, () => {
    const { window, run, fake, shell } = loadShell();
    const expected = [
      "nalvo-desktop:notification-activated",
      "nalvo:update-status",
      "nalvo:update-prepare",
      "nalvo-native:models-changed",
      "nalvo-native:capture",
      "desktop-shell:auth-callback",
      "<focus>",
    ];
    assert.deepEqual(fake.subscriptions, expected);
    run(GLOBALS + sources.shell);
    assert.equal(window.NalvoDesktopShell, shell);
    assert.deepEqual(fake.subscriptions, expected);
    const seen = recordDomEvents(window, ["nalvo3:open-nalvos"]);
    fake.fire("nalvo-desktop:notification-activated", null);
    assert.equal(seen.length, 1);
  });

  test("platform values", T, () => {
    const cases = [
      { platform: "windows", channel: "direct", backend: "windows-whisper-cpu" },
      { platform: "macos", channel: "store", backend: "apple-speech" },
      { platform: "linux", channel: "direct", backend: undefined },
    ];
    for (const c of cases) {
      const globals = `window.__NALVO_DESKTOP_PLATFORM__ = "${c.platform}";\nwindow.__NALVO_DISTRIBUTION_CHANNEL__ = "${c.channel}";\n`;
      const { shell } = loadShell({ globals });
      assert.equal(shell.platform, c.platform);
      assert.equal(shell.distributionChannel, c.channel);
      assert.equal(shell.speechBackend, c.backend);
      assert.ok("speechBackend" in shell);
    }
  });
});

describe("event relays", () => {
  const cases = [
    { shellEvent: "nalvo-desktop:notification-activated", payload: "ignored", domEvent: "nalvo3:open-nalvos", detail: null },
    { shellEvent: "nalvo-native:models-changed", payload: { models: ["base"] }, domEvent: "nalvo-native:models-changed", detail: { models: ["base"] } },
    { shellEvent: "nalvo-native:capture", payload: null, domEvent: "nalvo-native:capture", detail: null },
    { shellEvent: "desktop-shell:auth-callback", payload: "http://127.0.0.1:5000/cb?code=1", domEvent: "nalvo-desktop-auth-callback", detail: "http://127.0.0.1:5000/cb?code=1" },
  ];
  for (const c of cases) {
    test(c.shellEvent, T, () => {
      const { window, fake } = loadShell();
      const seen = recordDomEvents(window, [c.domEvent]);
      fake.fire(c.shellEvent, c.payload);
      assert.deepEqual(plain(seen), [[c.domEvent, c.detail]]);
    });
  }

  test("focus change detail is true only for exactly true", T, () => {
    const { window, fake } = loadShell();
    const seen = recordDomEvents(window, ["nalvo-desktop-focus-changed"]);
    for (const payload of [true, false, "true", 1, null, undefined, { focused: true }]) fake.focus(payload);
    assert.deepEqual(seen.map(([, detail]) => detail), [true, false, false, false, false, false, false]);
  });
});

describe("NalvoDesktopShell members", () => {
  const bytes = new Uint8Array([82, 73, 70, 70]);
  // [member path, call arguments, command, argument object (undefined: none), headers]
  const cases = [
    ["updates.status", [], "update_status"],
    ["updates.check", [], "update_check"],
    ["updates.download", [], "update_download"],
    ["updates.restart", [], "update_restart"],
    ["clipboard.read", [], "clipboard_read"],
    ["clipboard.write", [{ text: "hi" }], "clipboard_write", { content: { text: "hi" } }],
    ["clipboard.fetchResource", ["https://a.example/i.png"], "clipboard_fetch", { url: "https://a.example/i.png" }],
    ["native.stageSpeechAudio", [bytes, "audio/wav"], "speech_stage", bytes, { "x-nalvo-audio-mime": "audio/wav" }],
    ["native.readSpeechRecording", ["rec-1", 0, 4096], "speech_recording", { sessionId: "rec-1", offset: 0, length: 4096 }],
    ["native.cancel", ["req-1"], "native_cancel", { id: "req-1" }],
    ["notifications.getState", [], "notifications_state"],
    ["notifications.clear", [], "notifications_clear"],
    ["notifications.post", ["T", "B", "tag-1"], "notifications_post", { title: "T", body: "B", tag: "tag-1" }],
    ["notifications.requestPermission", [], "notifications_request_permission"],
    ["getShortcutConfig", [], "get_shortcut_config"],
    ["setShortcut", [{ scanCode: 57 }], "set_shortcut", { config: { scanCode: 57 } }],
    ["beginShortcutRecording", [], "begin_shortcut_recording"],
    ["endShortcutRecording", [], "end_shortcut_recording"],
    ["openExternal", ["https://a.example/"], "open_external", { url: "https://a.example/" }],
    ["startAuthServer", [], "start_auth_server"],
    ["stopAuthServer", [], "stop_auth_server"],
    ["quickNalvoShow", [], "quick_nalvo_show"],
    ["saveDownload", ["report.pdf", bytes], "save_download", bytes, { "x-file-name": "report.pdf" }],
    ["openRemoteAttachment", ["a.png", "https://a.example/a.png"], "open_remote_attachment", { name: "a.png", url: "https://a.example/a.png" }],
    ["openAttachment", ["a.txt", bytes], "open_attachment", bytes, { "x-file-name": "a.txt" }],
    ["revealDownloads", [["C:\\a.txt"]], "reveal_downloads", { paths: ["C:\\a.txt"] }],
    ["quickNalvoToggle", [], "quick_nalvo_toggle"],
  ];
  const member = (shell, path) => path.split(".").reduce((object, key) => object[key], shell);

  for (const [path, args, cmd, expectedArgs, headers] of cases) {
    test(path, T, async () => {
      const { shell, fake } = loadShell();
      fake.answerWith(() => Promise.resolve("answer of " + cmd));
      assert.equal(await member(shell, path)(...args), "answer of " + cmd);
      assert.equal(fake.calls.length, 1);
      const call = fake.calls[0];
      assert.equal(call.cmd, cmd);
      if (expectedArgs === undefined) {
        assert.equal(call.argumentCount, 1, "invoked without an argument object");
      } else if (expectedArgs === bytes) {
        assert.equal(call.args, bytes);
        assert.deepEqual(plain(call.options), { headers });
      } else {
        assert.deepEqual(plain(call.args), expectedArgs);
      }
    });
  }

  test("the table covers every command member, and failures reach the page as the rejection text", T, async () => {
    const { shell, fake } = loadShell();
    const listed = new Set(cases.map(([path]) => path));
    const others = new Set(["updates.listen", "updates.beforeRestart", "native.request", "native.listen"]);
    const values = new Set(["platform", "speechBackend", "distributionChannel"]);
    const found = [];
    for (const [key, value] of Object.entries(shell)) {
      if (typeof value === "function") found.push(key);
      else if (value && typeof value === "object") for (const inner of Object.keys(value)) found.push(`${key}.${inner}`);
      else assert.ok(values.has(key), key);
    }
    assert.deepEqual(found.filter((path) => !listed.has(path) && !others.has(path)), []);
    assert.equal(found.length, listed.size + others.size);

    fake.answerWith(() => Promise.reject("Updates are unavailable in this window."));
    await assert.rejects(shell.updates.check(), (error) => error === "Updates are unavailable in this window.");
  });

  test("updates.listen passes each status payload and returns the subscription", T, async () => {
    const { shell, fake } = loadShell();
    const seen = [];
    const unlisten = await shell.updates.listen((payload) => seen.push(payload));
    fake.fire("nalvo:update-status", { phase: "idle" });
    unlisten();
    fake.fire("nalvo:update-status", { phase: "checking" });
    assert.deepEqual(plain(seen), [{ phase: "idle" }]);
  });
});

describe("file name header", () => {
  const cases = [
    ["my file.txt", "my%20file.txt"],
    ["Grüße ñ.pdf", "Gr%C3%BC%C3%9Fe%20%C3%B1.pdf"],
    ["a-b_c.d!e~f*g'h(i).txt", "a-b_c.d!e~f*g'h(i).txt"],
    ["50%/x#y?.txt", "50%25%2Fx%23y%3F.txt"],
  ];
  for (const [name, header] of cases) {
    test(name, T, async () => {
      const { shell, fake } = loadShell();
      await shell.saveDownload(name, new Uint8Array([1]));
      await shell.openAttachment(name, new Uint8Array([1]));
      assert.deepEqual(fake.calls.map((call) => call.options.headers["x-file-name"]), [header, header]);
    });
  }

  test("a name that cannot be encoded rejects without a call", T, async () => {
    const { shell, fake } = loadShell();
    const error = await shell.saveDownload("bad\uD800.txt", new Uint8Array([1])).then(
      () => assert.fail("expected a rejection"),
      (reason) => reason,
    );
    assert.equal(typeof error, "string");
    assert.equal(fake.calls.length, 0);
  });
});

describe("native requests", () => {
  test("every message of every request reaches every listener until it unlistens", T, async () => {
    const { shell, fake, logs } = loadShell();
    const first = [];
    const second = [];
    await shell.native.listen(() => {
      throw new Error("listener bug");
    });
    const stopFirst = await shell.native.listen((message) => first.push(message.id + ":" + message.event));
    await shell.native.listen((message) => second.push(message.id + ":" + message.event));
    await shell.native.request("r1", "speech.start", { language: "en" });
    await shell.native.request("r2", "speech.status", null);

    assert.deepEqual(
      fake.calls.map((call) => [call.cmd, plain(call.args)]),
      [
        ["native_request", { id: "r1", method: "speech.start", args: { language: "en" }, reply: { __nalvoChannel: 1 } }],
        ["native_request", { id: "r2", method: "speech.status", args: null, reply: { __nalvoChannel: 2 } }],
      ],
    );
    assert.equal(fake.calls[0].args.reply, fake.channels[0]);
    const [reply1, reply2] = fake.channels;
    reply1.onmessage({ id: "r1", event: "ready", value: null });
    reply2.onmessage({ id: "r2", event: "result", value: {} });
    stopFirst();
    reply1.onmessage({ id: "r1", event: "partial", value: "hi" });

    assert.deepEqual(first, ["r1:ready", "r2:result"]);
    assert.deepEqual(second, ["r1:ready", "r2:result", "r1:partial"]);
    assert.equal(logs.error.filter((line) => line.includes("listener bug")).length, 3);
  });
});

describe("restart lock", () => {
  test("follows the update phase", T, () => {
    const { document, fake } = loadShell();
    const steps = [
      [{ phase: "downloading" }, false],
      [{ phase: "installing" }, true],
      [{ phase: "installing" }, true],
      [{ phase: "error", message: "x" }, false],
      [null, false],
    ];
    for (const [payload, inert] of steps) {
      fake.fire("nalvo:update-status", payload);
      assert.equal(Boolean(document.body.inert), inert, JSON.stringify(payload));
    }
  });

  test("a lock that arrives before the body takes effect at DOMContentLoaded", T, async () => {
    let fake;
    const html =
      "<!doctype html><html><head>" +
      `<script>${GLOBALS}${sources.shell}</script>` +
      '<script>window.__installingBeforeBody = document.body === null; window.__fire("nalvo:update-status", {phase: "installing"});</script>' +
      "</head><body><p>page</p></body></html>";
    const page = makePage({
      html,
      inlineScripts: true,
      setup(window) {
        fake = fakeIpc(window);
        window.__fire = (name, payload) => fake.fire(name, payload);
      },
    });
    assert.equal(page.window.__installingBeforeBody, true);
    await settle(page.window);
    assert.equal(page.document.body.inert, true);
    fake.fire("nalvo:update-status", { phase: "idle" });
    assert.equal(page.document.body.inert, false);
  });
});

describe("restart handshake", () => {
  const cases = [
    { name: "no guards", guards: [], answers: [null] },
    { name: "guards that pass, one async", guards: [() => {}, () => Promise.resolve(1)], answers: [null] },
    { name: "a guard rejecting with an Error", guards: [() => {}, () => Promise.reject(new Error("Unsaved draft"))], answers: ["Unsaved draft"] },
    { name: "a guard rejecting with a string", guards: [() => Promise.reject("still syncing")], answers: ["still syncing"] },
    { name: "a guard throwing", guards: [() => { throw new TypeError("boom"); }], answers: ["boom"] },
    { name: "an Error without message", guards: [() => Promise.reject(new Error(""))], answers: ["Error"] },
    { name: "a failing success answer is answered again with its error", guards: [], failFirstAnswer: "poisoned lock: another task failed inside", answers: [null, "poisoned lock: another task failed inside"] },
  ];
  for (const c of cases) {
    test(c.name, T, async () => {
      const { window, document, shell, fake } = loadShell();
      let answered = 0;
      fake.answerWith((cmd) => (cmd === "update_prepared" && answered++ === 0 && c.failFirstAnswer ? Promise.reject(c.failFirstAnswer) : Promise.resolve(null)));
      for (const guard of c.guards) shell.updates.beforeRestart(guard);
      fake.fire("nalvo:update-prepare", 41);
      assert.equal(document.body.inert, true);
      await settle(window);
      assert.deepEqual(
        fake.calls.map((call) => [call.cmd, plain(call.args)]),
        c.answers.map((error) => ["update_prepared", { requestId: 41, error }]),
      );
      assert.equal(document.body.inert, true, "the lock stays on after the handshake");
    });
  }

  test("guards run at the same time, the answer waits for all, and removed guards are skipped", T, async () => {
    const { window, shell, fake } = loadShell();
    const started = [];
    const releases = [];
    const guard = (name) => () => {
      started.push(name);
      return new Promise((resolve) => releases.push(resolve));
    };
    shell.updates.beforeRestart(guard("a"));
    const remove = shell.updates.beforeRestart(guard("removed"));
    shell.updates.beforeRestart(guard("b"));
    remove();
    assert.throws(() => shell.updates.beforeRestart("not a function"), { name: "TypeError" });
    fake.fire("nalvo:update-prepare", 7);
    await settle(window);
    assert.deepEqual(started, ["a", "b"]);
    assert.deepEqual(fake.calls, []);
    releases[0]();
    await settle(window);
    assert.deepEqual(fake.calls, []);
    releases[1]();
    await settle(window);
    assert.deepEqual(fake.calls.map((call) => plain(call.args)), [{ requestId: 7, error: null }]);
  });
});

describe("links that open a new window", () => {
  const cases = [
    { name: "cross-origin _blank opens externally", html: '<a id="l" href="https://a.example/doc?x=1#y" target="_blank">x</a>', opens: "https://a.example/doc?x=1#y" },
    { name: "click on an element inside the link", html: '<a href="https://a.example/" target="_blank"><b id="l">x</b></a>', opens: "https://a.example/" },
    { name: "relative link of the page's own origin", html: '<a id="l" href="/settings" target="_blank">x</a>' },
    { name: "absolute link of the page's own origin", html: '<a id="l" href="nalvo://localhost/help" target="_blank">x</a>' },
    { name: "without target _blank", html: '<a id="l" href="https://a.example/">x</a>' },
    { name: "middle click", html: '<a id="l" href="https://a.example/" target="_blank">x</a>', init: { button: 1 } },
    { name: "javascript address", html: '<a id="l" href="javascript:alert(1)" target="_blank">x</a>' },
    { name: "local file address", html: '<a id="l" href="file:///C:/Windows/notepad.exe" target="_blank">x</a>' },
    { name: "page handler prevents during dispatch", html: '<a id="l" href="https://a.example/" target="_blank">x</a>', pagePrevents: true, prevented: true },
  ];
  for (const c of cases) {
    test(c.name, T, async () => {
      const { window, document, fake } = loadShell({ html: c.html });
      if (c.pagePrevents) document.getElementById("l").addEventListener("click", (event) => event.preventDefault());
      const event = click(window, document.getElementById("l"), c.init);
      assert.equal(event.defaultPrevented, Boolean(c.opens || c.prevented));
      await settle(window);
      assert.deepEqual(
        fake.calls.map((call) => [call.cmd, plain(call.args)]),
        c.opens ? [["open_external", { url: c.opens }]] : [],
      );
    });
  }

  test("a failed open leaves the warning in the console", T, async () => {
    const { window, document, fake, logs } = loadShell({ html: '<a id="l" href="https://a.example/" target="_blank">x</a>' });
    fake.answerWith(() => Promise.reject("no browser"));
    click(window, document.getElementById("l"));
    await settle(window);
    assert.deepEqual(logs.warn, ["[Nalvo desktop] The external link could not be opened."]);
  });
});

// The three scripts in the order the shell injects them, over the real page API.
describe("scripts together", () => {
  test("a new-window link opens once, through open_external; a page-handled one not at all", T, async () => {
    const urls = [];
    const page = makePage({
      html: '<!doctype html><html><head></head><body><a id="l" href="https://a.example/" target="_blank">x</a></body></html>',
      setup(window) {
        window.fetch = async (url, init) => {
          urls.push([url, init.body]);
          return new Response("null", { status: 200, headers: { "Content-Type": "application/json" } });
        };
      },
    });
    page.run('window.__NALVO_IPC_INIT__ = {label: "main", token: "t"};\n' + sources.pageApi);
    page.run(sources.openerLinks);
    page.run(GLOBALS + sources.shell);
    const link = page.document.getElementById("l");
    click(page.window, link);
    await settle(page.window);
    assert.deepEqual(urls, [["nalvo://localhost/__nalvo_ipc__/open_external", '{"url":"https://a.example/"}']]);

    link.addEventListener("click", (event) => event.preventDefault());
    click(page.window, link);
    await settle(page.window);
    assert.equal(urls.length, 1);
  });
});
