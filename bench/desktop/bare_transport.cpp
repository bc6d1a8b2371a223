// The bare engine's two ways for a page to call native code, for setting the shell's command
// round trip beside them: a fetch POST to a custom scheme answered at once, and a script
// message handler with reply. The page is served by the scheme, so the fetch is same-origin as
// the shell's is. On "START" on stdin the page measures both and the program prints
// "RTT {"fetch": {...}, "handler": {...}}"; on "BIG" it fetches the shell benchmark's 30 MB
// body three times and prints "BIG {"big_ms": ...}", the mean.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bench_page.hpp"

namespace {

// The page's script. measure first makes 200 unmeasured calls, then times 40 batches of 100, sorts
// the batch means and picks quantiles by index: for 0.9 that is means[min(39, floor(0.9 × 40))] =
// means[36]. benchBig calls bigItems, which the page gets only through NALVO_BENCH_BIG_ITEMS,
// spliced between the two raw strings, so that macro must expand to a string literal.
constexpr const char* kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>bench</title></head><body><p>transport</p>
<script>)html" NALVO_BENCH_BIG_ITEMS R"html(
  // Each sample is the mean of a batch of calls, as in the shell's measurement.
  async function measure(call) {
    const batches = 40, batch = 100, means = [];
    for (let i = 0; i < 200; i++) await call(i);
    for (let b = 0; b < batches; b++) {
      const start = performance.now();
      for (let i = 0; i < batch; i++) await call(i);
      means.push((performance.now() - start) / batch);
    }
    means.sort((a, b) => a - b);
    const at = (q) => means[Math.min(means.length - 1, Math.floor(q * means.length))];
    return { calls: batches * batch, median_ms: at(0.5), p90_ms: at(0.9) };
  }
  window.benchStart = async () => {
    const handler = window.webkit.messageHandlers.bench;
    const fetched = await measure((i) => fetch("nalvo://localhost/ipc", {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ cmd: "bench_ping", i }),
    }).then((r) => r.json()));
    const replied = await measure((i) => handler.postMessage({ cmd: "bench_ping", i }));
    handler.postMessage("RTT " + JSON.stringify({ fetch: fetched, handler: replied }));
  };
  // As the shell's page sends it: the arguments written by JSON.stringify, the answer read.
  window.benchBig = async () => {
    const items = bigItems();
    const start = performance.now();
    for (let i = 0; i < 3; i++)
      await fetch("nalvo://localhost/ipc", {
        method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ items }),
      }).then((r) => r.json());
    window.webkit.messageHandlers.bench.postMessage("BIG " + JSON.stringify({ big_ms: (performance.now() - start) / 3 }));
  };
</script></body></html>)html";

// Answers a scheme request with a copy of text. g_strdup gives the memory stream its own buffer,
// which it releases with g_free, and strlen supplies both the stream's and the response's length,
// so text must end in a NUL.
void answer(WebKitURISchemeRequest* request, const char* type, const char* text) {
    GInputStream* stream =
        g_memory_input_stream_new_from_data(g_strdup(text), static_cast<gssize>(std::strlen(text)), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(std::strlen(text)));
    webkit_uri_scheme_response_set_content_type(response, type);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void on_scheme(WebKitURISchemeRequest* request, gpointer) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method && std::strcmp(method, "POST") == 0) {
        // Read the body as the shell does before it answers.
        if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
            // The body is drained and thrown away in 256 KiB reads. The loop stops at end of
            // stream (0) or on an error (-1). The buffer is static to keep it off the stack.
            static char chunk[256 * 1024];
            while (g_input_stream_read(body, chunk, sizeof chunk, nullptr, nullptr) > 0) {
            }
            g_object_unref(body);
        }
        answer(request, "application/json", "null");
    } else {
        answer(request, "text/html", kPage);
    }
}

// Only string messages, the RTT and BIG result lines, are printed. Every message, including the
// object pings, gets a null reply so that the page's awaited postMessage resolves. Returning TRUE
// tells WebKit the reply is handled.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        std::printf("%s\n", text);
        std::fflush(stdout);
        g_free(text);
    }
    JSCValue* null = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, null);
    g_object_unref(null);
    return TRUE;
}

} // namespace

int main(int argc, char** argv) {
    gdk_set_allowed_backends("x11");
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, "nalvo", on_scheme, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "nalvo");
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The name "bench" must match both window.webkit.messageHandlers.bench in the page and the
    // signal detail on the next line.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_message), nullptr);
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    gtk_container_add(GTK_CONTAINER(window), view);
    // "LOADED 0" tells the driving process the page is ready, so START and BIG are only sent after
    // this line.
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_FINISHED) {
                             std::printf("LOADED 0\n");
                             std::fflush(stdout);
                         }
                     }),
                     nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "nalvo://localhost/");
    gtk_widget_show_all(window);
    // Reads stdin off the GTK thread and ignores unknown lines. Each script is handed to the main
    // loop with g_idle_add, because WebKit must be called there. The heap pair is freed by the
    // unique_ptr in the callback, and G_SOURCE_REMOVE makes it run once. The thread is detached
    // and ends when stdin closes.
    std::thread([view] {
        for (std::string line; std::getline(std::cin, line);) {
            const char* script = line == "START" ? "benchStart()" : line == "BIG" ? "benchBig()" : nullptr;
            if (!script) continue;
            using Call = std::pair<GtkWidget*, const char*>;
            g_idle_add(
                +[](gpointer data) -> gboolean {
                    std::unique_ptr<Call> call(static_cast<Call*>(data));
                    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(call->first), call->second, -1, nullptr,
                                                        nullptr, nullptr, nullptr, nullptr);
                    return G_SOURCE_REMOVE;
                },
                new Call(view, script));
        }
    }).detach();
    // Runs until the window's destroy signal calls gtk_main_quit.
    gtk_main();
}
