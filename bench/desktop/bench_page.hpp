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
