// The quick-capture bridge of the inbox reader and of every review window:
// QuickNalvoBridge turns the page's calls into the shell's commands and the
// shell's events into callbacks and page events, keeps the current
// presentation identifier, holds readiness back until every event listener is
// in place, and lets the user drag the window by its marked areas.
(function () {
  "use strict";

  if ("QuickNalvoBridge" in window) {
    return;
  }
  const ipc = window.__NALVO_IPC__;
  if (!ipc || typeof ipc.invoke !== "function" || typeof ipc.listen !== "function") {
    console.error("[Quick Nalvo] The page API is missing; the quick-capture bridge is unavailable.");
    return;
  }
  const label = ipc.currentWindow ? ipc.currentWindow.label : undefined;
  const consoleWarn = console.warn.bind(console);
  const animationPlayback = window.__NALVO_DESKTOP_PLATFORM__ === "macos" ? "frames" : "video";

  const registrations = [];
  let hasSession = false;
  let hasDraft = false;

  // A command's promise; a synchronous throw becomes a rejection.
  function invoke(...params) {
    try {
      return Promise.resolve(ipc.invoke(...params));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  // For members that return nothing: their failures must not surface as unhandled.
  function fireAndForget(...params) {
    invoke(...params).then(undefined, () => {});
  }

  function dispatch(name) {
    window.dispatchEvent(new CustomEvent(name));
  }

  // Targeted at this window, so events sent to another window never arrive
  // while those sent to all windows do.
  function register(name, handler) {
    let registration;
    try {
      registration = Promise.resolve(ipc.listen(name, handler, { target: label }));
    } catch (error) {
      registration = Promise.reject(error);
    }
    registrations.push(registration);
    return registration;
  }

  const INTERACTIVE = [
    "button", "input", "textarea", "select", "a", "kbd", "label",
    "[contenteditable]",
    '[role="button"]', '[role="option"]', '[role="listbox"]', '[role="menu"]', '[role="menuitem"]',
    "[data-radix-collection-item]",
    // The composer's scrolling body: a press there must scroll, not move the window.
    "[data-qc-scroll]",
    ".qc-close",
  ].join(",");

  document.addEventListener("mousedown", (event) => {
    if (event.defaultPrevented || event.button !== 0) {
      return;
    }
    const target = event.target;
    if (!target || target.nodeType !== 1 || typeof target.closest !== "function") {
      return;
    }
    if (!target.closest("[data-qc-drag]") || target.closest(INTERACTIVE)) {
      return;
    }
    event.preventDefault();
    invoke("quick_nalvo_start_dragging").then(undefined, (error) => {
      consoleWarn("[Quick Nalvo] Could not move window", error);
    });
  });

  // Registered before anything else, whatever the window's visibility, so a
  // review handed over by the shell is never missed.
  register("quick-nalvo:review", () => dispatch("nalvo-native:review"));

  function close() {
    const id = window.__NALVO_QUICK_PRESENTATION__;
    return invoke("quick_nalvo_hide", id === undefined ? {} : { presentationId: id });
  }

  window.QuickNalvoBridge = {
    animationPlayback,
    close,
    hideImmediate: close,
    openSignIn() {
      return invoke("quick_nalvo_sign_in");
    },
    setSessionAvailable(available) {
      hasSession = Boolean(available);
    },
    setDraftAvailable(available) {
      hasDraft = Boolean(available);
    },
    onReady() {
      // The shell presents nothing before readiness, so the first show event
      // of this page always finds its listener.
      const pending = registrations.slice();
      Promise.allSettled(pending).then(() => fireAndForget("quick_nalvo_ready", { hasSession, hasDraft }));
    },
    openReviewWindows(deliveryIds) {
      return invoke("quick_nalvo_open_reviews", { deliveryIds });
    },
    resumeReview(deliveryId) {
      return invoke("quick_nalvo_resume_review", { deliveryId });
    },
    completeReview() {
      return invoke("quick_nalvo_complete_review");
    },
    onNalvoStart() {
      fireAndForget("quick_nalvo_nalvo_start");
    },
    resizeToContent(height, grow) {
      fireAndForget("quick_nalvo_resize_to_content", { height, grow: Boolean(grow) });
    },
    getClipboardContext() {
      return invoke("get_clipboard_context");
    },
    openExternal(url) {
      return invoke("open_external", { url });
    },
    onReset(callback) {
      return register("quick-nalvo:reset", () => callback());
    },
    onShow(callback) {
      return register("quick-nalvo:show", (event) => {
        const payload = event ? event.payload : undefined;
        window.__NALVO_QUICK_PRESENTATION__ =
          payload !== null && typeof payload === "object" ? payload.presentationId : undefined;
        try {
          callback(payload);
        } finally {
          dispatch("nalvo-native:show");
        }
      });
    },
    onDismiss(callback) {
      return register("quick-nalvo:dismiss", () => callback());
    },
  };
})();
