"use strict";
// The loopback sign-in page: it posts the URL fragment back to the server that served it.
const fs = require("node:fs");
const path = require("node:path");
const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { makePage, settle } = require("./helpers");

const T = { timeout: 5000 };
const html = fs.readFileSync(path.resolve(__dirname, "..", "..", "src/auth_server/sign-in.html"), "utf8");

function openPage(hash, respond) {
  const posts = [];
  const page = makePage({
    html,
    url: "http://127.0.0.1:49152/auth/callback" + hash,
    inlineScripts: true,
    setup(window) {
      window.fetch = (url, init) => {
        posts.push({ url, method: init.method, type: init.headers["Content-Type"], body: init.body });
        return respond();
      };
    },
  });
  const message = () => page.document.getElementById("message").textContent;
  const spinnerHidden = () => page.document.getElementById("spinner").style.display === "none";
  return { ...page, posts, message, spinnerHidden };
}

describe("sign-in page", () => {
  test("shows its title and waiting line", T, () => {
    const page = openPage("", () => Promise.resolve({}));
    assert.equal(page.document.title, "Signing in...");
  });

  test("without a fragment it says something went wrong and posts nothing", T, async () => {
    for (const hash of ["", "#"]) {
      const page = openPage(hash, () => Promise.resolve({}));
      await settle(page.window);
      assert.equal(page.message(), "Something went wrong.");
      assert.equal(page.spinnerHidden(), false);
      assert.deepEqual(page.posts, []);
    }
  });

  test("posts the fragment as plain text and reports any answer as signed in", T, async () => {
    const page = openPage("#access_token=a%20b&state=1", () => Promise.resolve({ ok: false, status: 500 }));
    await settle(page.window);
    assert.deepEqual(page.posts, [
      { url: "/auth/token", method: "POST", type: "text/plain", body: "access_token=a%20b&state=1" },
    ]);
    assert.equal(page.message(), "Signed in! You can close this tab.");
    assert.equal(page.spinnerHidden(), true);
  });

  test("a network failure says the sign-in could not complete", T, async () => {
    const page = openPage("#t=1", () => Promise.reject(new TypeError("Failed to fetch")));
    await settle(page.window);
    assert.equal(page.message(), "Failed to complete sign-in.");
  });
});
