// The page side of the transport and of the injected scripts, run in the real engine.
// Every case reports {case, ok, detail} through e2e_report; "done" carries the count.
"use strict";
(async () => {
  const ipc = window.__NALVO_IPC__;
  const token = new URLSearchParams(location.search).get("token") || "";
  const IPC = "nalvo://localhost/__nalvo_ipc__/";
  const report = (name, ok, detail) => ipc.invoke("e2e_report", { case: name, ok: !!ok, detail: String(detail ?? "") });
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
  const rejection = async (promise) => {
    try { await promise; return "(resolved)"; } catch (e) { return e; }
  };
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (pred, ms) => {
    const end = Date.now() + ms;
    while (!pred() && Date.now() < end) await wait(10);
    return pred();
  };
  // What a frame gets back from a fetch: the status, or the network error's name.
  const attempt = (url, init) => fetch(url, init).then((r) => r.status, (e) => e.name || String(e));

  const cases = {
    async "page api global"() {
      const desc = Object.getOwnPropertyDescriptor(window, "__NALVO_IPC__");
      return [ipc && !desc.writable && !desc.configurable && !("__NALVO_IPC_INIT__" in window) &&
              ipc.currentWindow.label === "main" && Object.isFrozen(ipc), JSON.stringify(desc && { w: desc.writable })];
    },
    async "shell script globals"() {
      const s = window.NalvoDesktopShell;
      return [s && s.platform === "linux" && s.distributionChannel === "direct" && s.speechBackend === undefined,
              s && [s.platform, s.distributionChannel, s.speechBackend].join(",")];
    },
    async "json round trip"() {
      const args = { a: 1, s: "\u00fc\u2028\ud83d\ude00", nested: { list: [1, null, true] }, label: "forged" };
      const answer = await ipc.invoke("e2e_echo", args);
      return [answer.label === "main" && same(answer.args, args), JSON.stringify(answer)];
    },
    async "raw body and headers"() {
      const answer = await ipc.invoke("e2e_echo", new Uint8Array([0, 1, 2, 255]), {
        headers: { "X-File-Name": "a%20b.txt", "x-nalvo-ipc-token": "forged" } });
      return [same(answer.bytes, [0, 1, 2, 255]) && answer.headers["x-file-name"] === "a%20b.txt" &&
              answer.headers["content-type"] === "application/octet-stream" && !("x-nalvo-ipc-token" in answer.headers) &&
              answer.label === "main", JSON.stringify(answer)];
    },
    async "bytes answer"() {
      const buffer = await ipc.invoke("e2e_bytes");
      const bytes = new Uint8Array(buffer);
      return [buffer instanceof ArrayBuffer && bytes.length === 300 && bytes[299] === 299 % 256, bytes.length];
    },
    async "command error"() {
      const error = await rejection(ipc.invoke("e2e_fail"));
      return [error === "e2e: the command failed on purpose", error];
    },
    async "unknown command"() {
      const error = await rejection(ipc.invoke("no_such_command"));
      return [error === "Command no_such_command not found", error];
    },
    async "built-in command refused by the capability"() {
      const error = await rejection(ipc.invoke("window|close"));
      return [error === "Command window|close not allowed by ACL", error];
    },
    async "built-in command allowed"() {
      const name = await ipc.invoke("app|name");
      return [name === "Nalvo E2E", name];
    },
    async "shell event names are reserved"() {
      const error = await rejection(ipc.emit("nalvo:update-status", { phase: "installing" }));
      return [error === "Event nalvo:update-status is reserved for the shell", error];
    },
    async "event round trip"() {
      const seen = [];
      const stop = await ipc.listen("e2e:self", (e) => seen.push(e.payload));
      await ipc.emit("e2e:self", { n: 1 });
      const ok = await until(() => seen.length > 0, 30000);
      stop();
      return [ok && same(seen, [{ n: 1 }]), JSON.stringify(seen)];
    },
    async "reply channel keeps order"() {
      const count = 3000;
      const got = [];
      const channel = new ipc.Channel();
      channel.onmessage = (m) => got.push(m.seq);
      const answer = await ipc.invoke("e2e_channel", { reply: channel, count });
      await until(() => got.length >= count, 30000);
      const ordered = got.length === count && got.every((v, i) => v === i);
      return [answer === count && ordered, got.length + " messages"];
    },
    async "a fetch replaced by the page never carries commands"() {
      const saved = window.fetch;
      let stolen = 0;
      window.fetch = () => { stolen++; return Promise.reject(new Error("stolen")); };
      try {
        const pong = await ipc.invoke("e2e_ping");
        return [pong === "pong" && stolen === 0, pong + " " + stolen];
      } finally {
        window.fetch = saved;
      }
    },
    async "forged token refused"() {
      const status = await attempt(IPC + "e2e_forbidden", { method: "POST", headers: { "Content-Type": "application/json", "X-Nalvo-Ipc-Token": "0".repeat(32) }, body: "{}" });
      const none = await attempt(IPC + "e2e_forbidden", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
      return [status === 403 && none === 403, status + " " + none];
    },
    async "only POST on the command path"() {
      const status = await attempt(IPC + "e2e_forbidden", { method: "GET" });
      return [status === 405, status];
    },
    async "cross-origin frame refused"() {
      // An opaque-origin frame that knows the token still cannot run a command.
      const frame = document.createElement("iframe");
      frame.setAttribute("sandbox", "allow-scripts");
      frame.srcdoc = `<script>
        const t = ${JSON.stringify(token)};
        const u = ${JSON.stringify(IPC + "e2e_forbidden")};
        const a = (init) => fetch(u, init).then((r) => r.status, (e) => e.name || String(e));
        Promise.all([
          a({ method: "POST", headers: { "Content-Type": "application/json", "X-Nalvo-Ipc-Token": t }, body: "{}" }),
          a({ method: "POST", headers: { "Content-Type": "text/plain" }, body: "{}" }),
        ]).then((r) => parent.postMessage({ results: r, api: typeof window.__NALVO_IPC__ }, "*"));
      <\/script>`;
      const message = new Promise((resolve) => window.addEventListener("message", (e) => resolve(e.data), { once: true }));
      document.body.appendChild(frame);
      const result = await Promise.race([message, wait(30000).then(() => null)]);
      const refused = result && result.results.every((r) => r !== 200) && result.api === "undefined";
      return [token !== "" && refused, JSON.stringify(result)];
    },
    async "same-origin frame gets no page API"() {
      const frame = document.createElement("iframe");
      frame.src = "/style.css";
      const loaded = new Promise((r) => frame.addEventListener("load", r, { once: true }));
      document.body.appendChild(frame);
      await loaded;
      return [frame.contentWindow.__NALVO_IPC__ === undefined, typeof frame.contentWindow.__NALVO_IPC__];
    },
    async "a frame cannot navigate to another origin"() {
      const frame = document.createElement("iframe");
      frame.src = "https://example.invalid/";
      document.body.appendChild(frame);
      await wait(500);
      let href;
      try { href = frame.contentWindow.location.href; } catch (e) { href = "cross-origin: " + e.name; }
      return [href === "about:blank", href];
    },
    async "asset types, ranges and methods"() {
      const css = await fetch("/style.css");
      const part = await fetch("/media.webm", { headers: { Range: "bytes=2-5" } });
      const partBytes = (await part.arrayBuffer()).byteLength;
      const tail = await fetch("/media.webm", { headers: { Range: "bytes=-10" } });
      const beyond = await fetch("/media.webm", { headers: { Range: "bytes=999999-" } });
      const post = await attempt("/style.css", { method: "POST", body: "x" });
      const facts = [css.headers.get("content-type"), part.status, part.headers.get("content-range"), partBytes,
                     tail.headers.get("content-range"), beyond.status, beyond.headers.get("content-range"), post];
      return [same(facts, ["text/css; charset=utf-8", 206, "bytes 2-5/4096", 4, "bytes 4086-4095/4096", 416, "bytes */4096", 405]),
              JSON.stringify(facts)];
    },
    async "files come whole, in ranges and by HEAD as they are made"() {
      const size = 3 * 1048576 + 12345;
      const url = `/generated/${size}.bin`;
      const expected = (i) => (i * 131 + (i >> 12)) & 0xff;
      const firstWrong = (bytes, from) => bytes.findIndex((b, i) => b !== expected(from + i));
      const whole = new Uint8Array(await (await fetch(url)).arrayBuffer());
      const part = await fetch(url, { headers: { Range: "bytes=1000000-2100000" } });
      const partBytes = new Uint8Array(await part.arrayBuffer());
      const head = await fetch(url, { method: "HEAD" });
      const facts = [whole.length, firstWrong(whole, 0), part.status, part.headers.get("content-range"), partBytes.length,
                     firstWrong(partBytes, 1000000), head.status, head.headers.get("content-length")];
      return [same(facts, [size, -1, 206, `bytes 1000000-2100000/${size}`, 1100001, -1, 200, String(size)]),
              JSON.stringify(facts)];
    },
    async "a file whose reads stall holds up neither other files nor commands"() {
      const within = (promise, ms) => Promise.race([promise, wait(ms).then(() => "timed out")]);
      const stalled = fetch("/generated/stalled.bin", { headers: { Range: "bytes=0-" } }).then((r) => r.arrayBuffer());
      const small = await within(fetch("/style.css").then((r) => r.status), 10000);
      const other = await within(fetch("/generated/100000.bin").then((r) => r.arrayBuffer()).then((b) => b.byteLength), 10000);
      const ping = await within(ipc.invoke("e2e_ping"), 10000);
      const meanwhile = await within(stalled.then(() => "came"), 100);
      await ipc.invoke("e2e_release_stall");
      const after = await within(stalled.then((b) => b.byteLength), 30000);
      const facts = [small, other, ping, meanwhile, after];
      return [same(facts, [200, 100000, "pong", "timed out", 1048576]), JSON.stringify(facts)];
    },
    async "clipboard text through the built-ins"() {
      const text = "e2e clipboard \u00e9 " + Date.now();
      await ipc.invoke("clipboard|write_text", { text });
      const back = await ipc.invoke("clipboard|read_text");
      return [back === text, back];
    },
    async "monitors, cursor and window geometry"() {
      const monitors = await ipc.invoke("window|available_monitors");
      const primary = await ipc.invoke("window|primary_monitor");
      const current = await ipc.invoke("window|current_monitor");
      const cursor = await ipc.invoke("window|cursor_position");
      const size = await ipc.invoke("window|inner_size");
      const scale = await ipc.invoke("window|scale_factor");
      const m = monitors[0];
      const ok = monitors.length === 1 && same(m.size, { width: 1280, height: 1024 }) && m.scaleFactor === 1 &&
        m.workArea.size.width > 0 && same(primary, m) && same(current, m) &&
        cursor.x >= 0 && cursor.x < 1280 && cursor.y >= 0 && cursor.y < 1024 &&
        same(size, { width: 640, height: 480 }) && scale === 1;
      return [ok, JSON.stringify({ monitors, cursor, size, scale })];
    },
    async "a payload nested 100,000 deep is refused and the next command answers"() {
      // Sent as text: the page's own JSON writer cannot nest this deep.
      const deep = "[".repeat(100000) + "]".repeat(100000);
      const send = (cmd, body) => fetch(IPC + cmd, { method: "POST", body,
        headers: { "Content-Type": "application/json", "X-Nalvo-Ipc-Token": token } })
        .then(async (r) => [r.status, await r.text()]);
      const event = await send("event%7Cemit", '{"event":"e2e:deep","payload":' + deep + "}");
      const echo = await send("native_request", '{"id":"deep-1","method":"speech.status","args":' + deep +
        ',"reply":{"__nalvoChannel":1}}');
      const pong = await ipc.invoke("e2e_ping");
      const refused = "invalid JSON arguments: JSON nested deeper than 512 levels";
      return [same(event, [400, refused]) && same(echo, [400, refused]) && pong === "pong", JSON.stringify([event, echo, pong])];
    },
    async "an argument of 100,000 keys is answered"() {
      const args = {};
      for (let i = 0; i < 100000; i++) args["k" + i] = i;
      const answer = await ipc.invoke("e2e_echo", args);
      const keys = Object.keys(answer.args);
      return [keys.length === 100000 && keys[99999] === "k99999" && answer.args.k5 === 5, keys.length];
    },
    async "a body over the limit is refused with 413"() {
      const limit = 268435456 + 4096;
      const response = await fetch(IPC + "e2e_echo", { method: "POST", body: new Uint8Array(limit + 1),
        headers: { "Content-Type": "application/octet-stream", "X-Nalvo-Ipc-Token": token } });
      const text = await response.text();
      const pong = await ipc.invoke("e2e_ping");
      return [response.status === 413 && text === "IPC request body too large: the limit is " + limit + " bytes" && pong === "pong",
              response.status + " " + text];
    },
    async "links that open a window go to the opener"() {
      const link = document.getElementById("external");
      const event = new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 });
      link.dispatchEvent(event);
      await wait(50);
      return [event.defaultPrevented && location.pathname === "/cases.html", event.defaultPrevented + " " + location.href];
    },
  };

  let count = 0;
  for (const [name, run] of Object.entries(cases)) {
    let outcome;
    try {
      outcome = await run();
    } catch (error) {
      outcome = [false, "threw: " + (error && error.message ? error.message : error)];
    }
    await report(name, outcome[0], outcome[1]);
    count++;
  }
  await report("done", true, count);
  // Last: the window itself may not leave the app. The page reports again if it stayed.
  setTimeout(() => report("stayed", location.origin === "nalvo://localhost", location.href), 800);
  location.href = "https://example.invalid/elsewhere";
})();
