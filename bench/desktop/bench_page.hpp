#pragma once
// The page both benchmark programs show, from memory. In the shell it also measures the
// command round trip once loaded (the bare program has no commands to call).
inline constexpr const char* kBenchPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>bench</title>
<style>body{margin:0;background:#204060;color:#fff;font:24px sans-serif}</style></head>
<body><p>benchmark page</p>
<script>
  const ipc = window.__NALVO_IPC__;
  // Started by the driver once memory has been read, so the loop does not weigh on it.
  // performance.now() is coarse in WebKit, so each sample is the mean of a batch of calls.
  if (ipc) ipc.listen("bench:start", async () => {
    const batches = 40, batch = 100, means = [];
    for (let i = 0; i < 200; i++) await ipc.invoke("bench_ping", { i });
    for (let b = 0; b < batches; b++) {
      const start = performance.now();
      for (let i = 0; i < batch; i++) await ipc.invoke("bench_ping", { i });
      means.push((performance.now() - start) / batch);
    }
    means.sort((a, b) => a - b);
    const at = (q) => means[Math.min(means.length - 1, Math.floor(q * means.length))];
    await ipc.invoke("bench_report", { calls: batches * batch, median_ms: at(0.5), p90_ms: at(0.9) });
  });
</script></body></html>)html";

// The 30 MB argument of the large-body benchmarks: records as a page sends them.
#define NALVO_BENCH_BIG_ITEMS                                                                                      \
    "const bigItems = () => { const items = []; let size = 0;"                                                     \
    " while (size < 30e6) { items.push({ name: 'item ' + items.length, text: 'x'.repeat(200), n: items.length });" \
    " size += 235; } return items; };"

// The transport under a large body: "main" sends a 30 MB argument three times while a second
// window calls a cheap command in a loop and reports its worst wait; before that, the second
// window measures the same loop with "main" idle. Shown alone, "main" sends the same bodies
// with nothing else going on.
inline constexpr const char* kStallPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>stall</title></head><body><p>stall benchmark</p>
<script>)html" NALVO_BENCH_BIG_ITEMS R"html(
  const ipc = window.__NALVO_IPC__;
  const label = ipc.currentWindow.label;
  const pings = async (until) => {
    const waits = [];
    while (!until()) {
      const start = performance.now();
      await ipc.invoke("bench_ping", {});
      waits.push(performance.now() - start);
    }
    waits.sort((a, b) => a - b);
    return { calls: waits.length, worst_ms: waits[waits.length - 1], median_ms: waits[waits.length >> 1] };
  };
  let busy = false;
  ipc.listen("bench:stall-busy", (e) => { busy = e.payload; });
  ipc.listen("bench:stall", async () => {
    if (label === "main") {
      const items = bigItems();
      await ipc.invoke("bench_busy", { busy: true });
      const start = performance.now();
      for (let i = 0; i < 3; i++) await ipc.invoke("bench_big", { items });
      const big_ms = (performance.now() - start) / 3;
      await ipc.invoke("bench_busy", { busy: false });
      await ipc.invoke("bench_report", { window: label, big_ms });
    } else {
      const end = performance.now() + 1500;
      const idle = await pings(() => performance.now() > end);
      while (!busy) await new Promise((r) => setTimeout(r, 5));
      const loaded = await pings(() => !busy);
      await ipc.invoke("bench_report", { window: label, idle, loaded });
    }
  });
</script></body></html>)html";
