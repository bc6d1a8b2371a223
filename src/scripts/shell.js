// The shell script of every window: NalvoDesktopShell, the DOM relays of the
// shell's events, the page lock while an update installs, the page's guards
// before an update restart, and new-window links sent to the system browser.
// The two page globals it reads are set by the lines composed before it.
(function () {
  "use strict";

  if ("NalvoDesktopShell" in window) {
    return;
  }
  const ipc = window.__NALVO_IPC__;
  if (!ipc || typeof ipc.invoke !== "function" || typeof ipc.listen !== "function") {
    console.error("[Nalvo desktop] The page API is missing; the desktop shell is unavailable.");
    return;
  }
  // Arguments pass through as given: a command without arguments gets no argument object.
  const invoke = (...params) => ipc.invoke(...params);
  const listen = (event, handler) => ipc.listen(event, handler);
  const consoleError = console.error.bind(console);
  const consoleWarn = console.warn.bind(console);

  const nativeListeners = new Set();
  const restartGuards = new Set();
  let restartLocked = false;

  function failureText(error) {
    if (error !== null && typeof error === "object" && error.message) {
      return String(error.message);
    }
    try {
      return String(error);
    } catch (_) {
      return "unknown error";
    }
  }

  function subscribed(promise) {
    // The subscriptions live as long as the document; only a failure to subscribe is worth a line.
    Promise.resolve(promise).then(undefined, (error) => consoleError("[Nalvo desktop] subscription failed:", error));
  }

  function relay(name, withDetail, detail) {
    window.dispatchEvent(withDetail ? new CustomEvent(name, { detail }) : new CustomEvent(name));
  }

  function payloadOf(event) {
    return event === null || event === undefined ? undefined : event.payload;
  }

  // A member's promise; bad input becomes a rejection, never a throw.
  function call(...params) {
    try {
      return Promise.resolve(invoke(...params));
    } catch (error) {
      return Promise.reject(failureText(error));
    }
  }

  function callWithFile(cmd, name, bytes) {
    let header;
    try {
      header = encodeURIComponent(String(name));
    } catch (error) {
      return Promise.reject(failureText(error));
    }
    return call(cmd, bytes, { headers: { "x-file-name": header } });
  }

  subscribed(listen("nalvo-desktop:notification-activated", () => relay("nalvo3:open-nalvos", false)));

  function lockForRestart(locked) {
    restartLocked = locked;
    if (document.body) {
      document.body.inert = locked;
    }
  }

  // A lock that arrived before the body existed takes effect here.
  document.addEventListener("DOMContentLoaded", () => lockForRestart(restartLocked));

  subscribed(listen("nalvo:update-status", (event) => {
    const status = payloadOf(event);
    lockForRestart(status !== null && typeof status === "object" && status.phase === "installing");
  }));

  async function prepareForRestart(requestId) {
    lockForRestart(true);
    const guards = Array.from(restartGuards);
    const outcomes = await Promise.allSettled(guards.map((guard) => Promise.resolve().then(() => guard())));
    const failed = outcomes.find((outcome) => outcome.status === "rejected");
    let error;
    if (failed === undefined) {
      try {
        await invoke("update_prepared", { requestId, error: null });
        return;
      } catch (answerError) {
        error = answerError;
      }
    } else {
      error = failed.reason;
    }
    // The lock stays on: only a later status of another phase lifts it.
    try {
      await invoke("update_prepared", { requestId, error: failureText(error) });
    } catch (answerError) {
      consoleError("[Nalvo desktop] The restart answer could not be sent:", answerError);
    }
  }

  subscribed(listen("nalvo:update-prepare", (event) => {
    prepareForRestart(payloadOf(event));
  }));

  const platform = window.__NALVO_DESKTOP_PLATFORM__;
  const distributionChannel = window.__NALVO_DISTRIBUTION_CHANNEL__;
  const speechBackend = platform === "windows"
    ? "windows-whisper-cpu"
    : platform === "macos" ? "apple-speech" : undefined;

  function openExternal(url) {
    return call("open_external", { url });
  }

  window.NalvoDesktopShell = {
    updates: {
      status: () => call("update_status"),
      check: () => call("update_check"),
      download: () => call("update_download"),
      restart: () => call("update_restart"),
      listen: (callback) => listen("nalvo:update-status", (event) => callback(payloadOf(event))),
      beforeRestart: (guard) => {
        if (typeof guard !== "function") {
          throw new TypeError("beforeRestart expects a function");
        }
        restartGuards.add(guard);
        return () => {
          restartGuards.delete(guard);
        };
      },
    },
    clipboard: {
      read: () => call("clipboard_read"),
      write: (content) => call("clipboard_write", { content }),
      fetchResource: (url) => call("clipboard_fetch", { url }),
    },
    platform,
    speechBackend,
    distributionChannel,
    native: {
      stageSpeechAudio: (bytes, mimeType) =>
        call("speech_stage", bytes, { headers: { "x-nalvo-audio-mime": mimeType } }),
      readSpeechRecording: (sessionId, offset, length) =>
        call("speech_recording", { sessionId, offset, length }),
      request: (id, method, args) => {
        let reply;
        try {
          reply = new ipc.Channel();
        } catch (error) {
          return Promise.reject(failureText(error));
        }
        reply.onmessage = (message) => {
          for (const listener of Array.from(nativeListeners)) {
            try {
              listener(message);
            } catch (error) {
              consoleError("[Nalvo desktop] A native listener failed:", error);
            }
          }
        };
        return call("native_request", { id, method, args, reply });
      },
      cancel: (id) => call("native_cancel", { id }),
      listen: (callback) => {
        if (typeof callback !== "function") {
          return Promise.reject("native listener must be a function");
        }
        nativeListeners.add(callback);
        return Promise.resolve(() => {
          nativeListeners.delete(callback);
        });
      },
    },
    notifications: {
      getState: () => call("notifications_state"),
      clear: () => call("notifications_clear"),
      post: (title, body, tag) => call("notifications_post", { title, body, tag }),
      requestPermission: () => call("notifications_request_permission"),
    },
    getShortcutConfig: () => call("get_shortcut_config"),
    setShortcut: (config) => call("set_shortcut", { config }),
    beginShortcutRecording: () => call("begin_shortcut_recording"),
    endShortcutRecording: () => call("end_shortcut_recording"),
    openExternal,
    startAuthServer: () => call("start_auth_server"),
    stopAuthServer: () => call("stop_auth_server"),
    quickNalvoShow: () => call("quick_nalvo_show"),
    saveDownload: (name, bytes) => callWithFile("save_download", name, bytes),
    openRemoteAttachment: (name, url) => call("open_remote_attachment", { name, url }),
    openAttachment: (name, bytes) => callWithFile("open_attachment", name, bytes),
    revealDownloads: (paths) => call("reveal_downloads", { paths }),
    quickNalvoToggle: () => call("quick_nalvo_toggle"),
  };

  // Addresses that mean nothing outside this page, or name local files,
  // are never handed to the system's opener.
  const NOT_EXTERNAL = new Set(["javascript:", "data:", "blob:", "file:", "about:"]);

  function blankLink(node) {
    for (let element = node; element; element = element.parentElement) {
      if (element.localName === "a" && element.getAttribute("target") === "_blank" && element.hasAttribute("href")) {
        return element;
      }
    }
    return null;
  }

  function externalAddress(link) {
    let url;
    try {
      url = new URL(link.getAttribute("href"), document.baseURI);
    } catch (_) {
      return null;
    }
    if (NOT_EXTERNAL.has(url.protocol)) {
      return null;
    }
    // Compared by parts: a custom scheme's origin serialises as "null".
    if (url.protocol === location.protocol && url.host === location.host) {
      return null;
    }
    return url.href;
  }

  // Capture phase, so it runs before the page's own handlers.
  document.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0) {
      return;
    }
    const target = event.target;
    if (target === null || typeof target !== "object" || target.nodeType !== 1) {
      return;
    }
    const link = blankLink(target);
    if (link === null) {
      return;
    }
    const address = externalAddress(link);
    if (address === null) {
      return;
    }
    const preventDefault = event.preventDefault;
    let handledByPage = false;
    event.preventDefault = function () {
      handledByPage = true;
      return preventDefault.call(event);
    };
    // The engine must open no window of its own.
    preventDefault.call(event);
    setTimeout(() => {
      if (handledByPage) {
        return;
      }
      openExternal(address).then(undefined, () => {
        consoleWarn("[Nalvo desktop] The external link could not be opened.");
      });
    }, 0);
  }, true);

  subscribed(listen("nalvo-native:models-changed", (event) => relay("nalvo-native:models-changed", true, payloadOf(event))));
  subscribed(listen("nalvo-native:capture", (event) => relay("nalvo-native:capture", true, payloadOf(event))));
  subscribed(listen("desktop-shell:auth-callback", (event) => relay("nalvo-desktop-auth-callback", true, payloadOf(event))));
  if (ipc.currentWindow && typeof ipc.currentWindow.onFocusChanged === "function") {
    subscribed(ipc.currentWindow.onFocusChanged((event) => relay("nalvo-desktop-focus-changed", true, payloadOf(event) === true)));
  }
})();
