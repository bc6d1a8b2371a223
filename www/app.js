// The stand-in page: shows what the shell gives the page and lets a person try each
// service. Everything goes through NalvoDesktopShell or the page API, as the real app does.
"use strict";
(() => {
  const shell = window.NalvoDesktopShell;
  const ipc = window.__NALVO_IPC__;
  const quick = location.hash.startsWith("#/quick-nalvo");
  const log = document.getElementById("log");

  function show(text, isError) {
    const item = document.createElement("li");
    item.textContent = new Date().toLocaleTimeString() + "  " + text;
    if (isError) item.className = "error";
    log.prepend(item);
  }
  const text = (value) => (typeof value === "string" ? value : JSON.stringify(value));
  async function attempt(label, run) {
    try {
      show(label + " -> " + text(await run()));
    } catch (error) {
      show(label + " failed: " + text(error), true);
    }
  }

  if (quick) {
    document.getElementById("quick-view").hidden = false;
    const bridge = window.QuickNalvoBridge;
    const state = document.getElementById("quick-state");
    const input = document.getElementById("quick-text");
    if (!bridge) {
      state.textContent = "This window has no quick-capture bridge.";
      return;
    }
    bridge.onShow((payload) => {
      const clip = payload && payload.text ? "Clipboard: " + payload.text : "Clipboard holds no text.";
      state.textContent = clip + " (presentation " + (payload ? payload.presentationId : "?") + ")";
      input.focus();
    });
    bridge.onReset(() => {
      input.value = "";
      state.textContent = "Ready.";
    });
    // Asked to go away (the shortcut again, or a close request): hide for this presentation.
    bridge.onDismiss(() => bridge.close());
    input.addEventListener("keydown", (event) => {
      if (event.key === "Escape") bridge.close();
    });
    bridge.onReady();
    state.textContent = "Ready.";
    return;
  }
  document.getElementById("main-view").hidden = false;

  const facts = {
    __NALVO_DESKTOP_PLATFORM__: window.__NALVO_DESKTOP_PLATFORM__,
    __NALVO_DISTRIBUTION_CHANNEL__: window.__NALVO_DISTRIBUTION_CHANNEL__,
    "NalvoDesktopShell.platform": shell && shell.platform,
    "NalvoDesktopShell.speechBackend": shell && shell.speechBackend,
    "window label": ipc && ipc.currentWindow.label,
  };
  const list = document.getElementById("platform");
  for (const [name, value] of Object.entries(facts)) {
    const dt = document.createElement("dt");
    const dd = document.createElement("dd");
    dt.textContent = name;
    dd.textContent = value === undefined ? "undefined" : text(value);
    list.append(dt, dd);
  }
  if (!shell || !ipc) {
    show("The desktop shell's scripts are missing: open this page in the shell.", true);
    return;
  }

  const shortcut = (ctrl, shift, name) => ({ keycode: 57, ctrlKey: ctrl, shiftKey: shift, altKey: false, metaKey: false, displayName: name });
  let nextRequest = 1;
  const actions = {
    external: () => shell.openExternal("https://example.com/"),
    "shortcut-get": () => shell.getShortcutConfig(),
    "shortcut-set": () => shell.setShortcut(shortcut(true, true, "Ctrl + Shift + Space")),
    "shortcut-reset": () => shell.setShortcut(shortcut(true, false, "Ctrl + Space")),
    "autostart-on": () => ipc.invoke("autostart|enable"),
    "autostart-off": () => ipc.invoke("autostart|disable"),
    "autostart-query": () => ipc.invoke("autostart|is_enabled"),
    "clipboard-write": () => ipc.invoke("clipboard|write_text", { text: document.getElementById("clip").value }),
    "clipboard-read": async () => {
      const value = await ipc.invoke("clipboard|read_text");
      document.getElementById("clip").value = value;
      return value;
    },
    "speech-status": () => shell.native.request("standin-" + nextRequest++, "speech.status", {}),
    quick: () => shell.quickNalvoShow(),
  };
  document.querySelector(".buttons").addEventListener("click", (event) => {
    const button = event.target.closest("button[data-action]");
    if (button) attempt(button.textContent, actions[button.dataset.action]);
  });

  shell.native.listen((message) => show("native " + text(message)));
  shell.updates.listen((status) => show("nalvo:update-status " + text(status)));
  for (const name of ["nalvo3:open-nalvos", "nalvo-native:models-changed", "nalvo-native:capture",
                      "nalvo-desktop-auth-callback", "nalvo-desktop-focus-changed"]) {
    window.addEventListener(name, (event) => show(name + " " + text(event.detail ?? null)));
  }
  show("ready");
})();
