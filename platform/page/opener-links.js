// The opener service's link script: links that would open a new browser
// window (target "_blank", or Ctrl/Shift held) go to the system's default
// handler instead, for the schemes that handler is meant for.
(function () {
  "use strict";

  const MARK = "__NALVO_OPENER_LINKS__";
  if (Object.prototype.hasOwnProperty.call(window, MARK)) {
    return;
  }
  Object.defineProperty(window, MARK, { value: true, enumerable: false, writable: false, configurable: false });

  const ipc = window.__NALVO_IPC__;
  if (!ipc || typeof ipc.invoke !== "function") {
    return;
  }
  const invoke = ipc.invoke;
  const consoleError = console.error.bind(console);
  const SCHEMES = new Set(["http:", "https:", "mailto:", "tel:"]);

  function enclosingLink(node) {
    let element = node && node.nodeType === 1 ? node : node && node.parentElement;
    while (element) {
      if ((element.localName === "a" || element.localName === "area") && element.hasAttribute("href")) {
        return element;
      }
      element = element.parentElement;
    }
    return null;
  }

  // The link's own target attribute, else that of the document's first <base target>.
  function linkTarget(link) {
    if (link.hasAttribute("target")) {
      return link.getAttribute("target");
    }
    const base = document.querySelector("base[target]");
    return base ? base.getAttribute("target") : "";
  }

  function linkUrl(link) {
    const href = typeof link.href === "string" ? link.href : link.href && link.href.baseVal;
    try {
      return new URL(href, document.baseURI);
    } catch (_) {
      return null;
    }
  }

  // Bubble phase on the window, so every handler of the page has had its say
  // (and a click it prevented is left alone).
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) {
      return;
    }
    const link = enclosingLink(event.target);
    if (link === null) {
      return;
    }
    const newWindow = linkTarget(link).toLowerCase() === "_blank" || event.ctrlKey || event.shiftKey;
    if (!newWindow) {
      return;
    }
    const url = linkUrl(link);
    if (url === null || !SCHEMES.has(url.protocol)) {
      return;
    }
    event.preventDefault();
    invoke("opener|open_url", { url: url.href }).then(undefined, (error) => {
      consoleError("[Nalvo opener] could not open " + url.href + ":", error);
    });
  });
})();
