"use strict";
const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { sources, makePage, settle, plain, click } = require("./helpers");

const T = { timeout: 5000 };

function loadOpener({ html, answer = () => Promise.resolve(null) } = {}) {
  const calls = [];
  const page = makePage({
    html: `<!doctype html><html><head></head><body>${html}</body></html>`,
    setup(window) {
      window.__NALVO_IPC__ = {
        invoke(cmd, args) {
          calls.push({ cmd, args: plain(args) });
          return answer();
        },
      };
    },
  });
  page.run(sources.openerLinks);
  return { ...page, calls };
}

describe("opener link script", () => {
  const cases = [
    { name: "own target _blank, https", html: '<a id="l" href="https://a.example/x" target="_blank">x</a>', opens: "https://a.example/x" },
    { name: "click on a child of the link", html: '<a href="https://a.example/" target="_blank"><span id="l">x</span></a>', opens: "https://a.example/" },
    { name: "target from the base element", html: '<base target="_blank"><a id="l" href="http://a.example/">x</a>', opens: "http://a.example/" },
    { name: "own target wins over the base", html: '<base target="_blank"><a id="l" href="https://a.example/" target="_self">x</a>' },
    { name: "mailto", html: '<a id="l" href="mailto:someone@a.example" target="_blank">x</a>', opens: "mailto:someone@a.example" },
    { name: "tel", html: '<a id="l" href="tel:+4412345" target="_blank">x</a>', opens: "tel:+4412345" },
    { name: "other scheme", html: '<a id="l" href="ftp://a.example/f" target="_blank">x</a>' },
    { name: "javascript scheme", html: '<a id="l" href="javascript:void 0" target="_blank">x</a>' },
    { name: "page's own scheme", html: '<a id="l" href="/settings" target="_blank">x</a>' },
    { name: "no target, plain click", html: '<a id="l" href="https://a.example/">x</a>' },
    { name: "no target, Ctrl", html: '<a id="l" href="https://a.example/">x</a>', init: { ctrlKey: true }, opens: "https://a.example/" },
    { name: "no target, Shift", html: '<a id="l" href="https://a.example/">x</a>', init: { shiftKey: true }, opens: "https://a.example/" },
    { name: "_blank with Meta", html: '<a id="l" href="https://a.example/" target="_blank">x</a>', init: { metaKey: true } },
    { name: "_blank with Alt", html: '<a id="l" href="https://a.example/" target="_blank">x</a>', init: { altKey: true } },
    { name: "middle button", html: '<a id="l" href="https://a.example/" target="_blank">x</a>', init: { button: 1 } },
    { name: "anchor without href", html: '<a id="l" target="_blank">x</a>' },
    { name: "prevented by the page", html: '<a id="l" href="https://a.example/" target="_blank">x</a>', pagePrevents: true },
  ];
  for (const c of cases) {
    test(c.name, T, async () => {
      const { window, document, calls } = loadOpener({ html: c.html });
      if (c.pagePrevents) document.addEventListener("click", (event) => event.preventDefault());
      const event = click(window, document.getElementById("l"), c.init);
      await settle(window);
      if (c.opens) {
        assert.deepEqual(calls, [{ cmd: "opener|open_url", args: { url: c.opens } }]);
        assert.equal(event.defaultPrevented, true);
      } else {
        assert.deepEqual(calls, []);
        assert.equal(event.defaultPrevented, Boolean(c.pagePrevents));
      }
    });
  }

  test("runs once per document and reports a failed open", T, async () => {
    const { window, document, calls, run, logs } = loadOpener({
      html: '<a id="l" href="https://a.example/" target="_blank">x</a>',
      answer: () => Promise.reject("no handler for https"),
    });
    run(sources.openerLinks);
    click(window, document.getElementById("l"));
    await settle(window);
    assert.equal(calls.length, 1);
    assert.ok(logs.error.some((line) => line.includes("no handler for https")));
  });
});
