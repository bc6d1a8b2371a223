// Dictates through the shell as the web application does, and reports each step on the
// console, which the test host copies to its standard output.
(function () {
  // Only the main window dictates; the quick-capture window loads the same page.
  if (window.location.hash.startsWith("#/quick-nalvo")) return;
  const report = (tag, value) => console.log("E2E " + tag + " " + JSON.stringify(value));
  const shell = window.NalvoDesktopShell;
  const id = "e2e-dictation";
  let stopping = false;

  shell.native.listen(async (message) => {
    if (message.id !== id) return;
    report("native", message);
    if (message.event === "partial" && !stopping) {
      stopping = true;
      try {
        await shell.native.request("e2e-stop", "speech.stop", { sessionId: id });
      } catch (error) {
        report("stop-refused", String(error));
      }
    }
    if (message.event === "result") {
      try {
        const head = await shell.native.readSpeechRecording(id, 0, 44);
        report("wav-head", Array.from(new Uint8Array(head)));
      } catch (error) {
        report("wav-refused", String(error));
      }
      report("done", true);
    }
    if (message.event === "error") report("done", false);
  });

  shell.native.request(id, "speech.start", { lang: "en-US" }).then(
    () => report("started", true),
    (error) => report("start-refused", String(error)));
})();
