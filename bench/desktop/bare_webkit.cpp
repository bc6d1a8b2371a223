// The baseline: a bare WebKitGTK window showing the benchmark page from memory. Prints
// "LOADED <CLOCK_MONOTONIC ms>" when the page has finished loading. With --two-views it also
// builds a second, hidden window with its own view of the page, as the shell's setup builds the
// quick-capture window beside the main one. With --app <folder> both views show the web
// application in that folder instead, the main page and the quick-capture route. With --url
// <address> it shows that address instead and writes each title the page sets as a line.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "bench_page.hpp"

static double now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// --app <folder>: the page and its files come from the folder over a scheme of the program's own,
// each request answered on the main loop from the file mapped into memory, as the simplest scheme
// handler would (a single byte range, "bytes=<first>-[<last>]", answered 206), for setting the
// shell's serving of its embedded web app beside the engine's own cost of a custom scheme.
static std::string app_folder;

static void serve_file(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    GMappedFile* file = g_mapped_file_new((app_folder + path).c_str(), FALSE, nullptr);
    if (!file) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not Found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GBytes* bytes = g_mapped_file_get_bytes(file);
    g_mapped_file_unref(file);
    std::string_view name(path);
    const char* type = name.ends_with(".html")  ? "text/html"
                       : name.ends_with(".js")  ? "text/javascript"
                       : name.ends_with(".css") ? "text/css"
                                                : "application/octet-stream";
    gsize size = g_bytes_get_size(bytes), first = 0, last = size ? size - 1 : 0;
    int status = 200;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* range = headers ? soup_message_headers_get_one(headers, "Range") : nullptr;
    if (range && std::string_view(range).starts_with("bytes=") && size) {
        char* end = nullptr;
        first = std::min<gsize>(std::strtoull(range + 6, &end, 10), size - 1);
        if (end && *end == '-' && end[1]) last = std::min<gsize>(std::strtoull(end + 1, nullptr, 10), size - 1);
        status = 206;
    }
    GBytes* part = g_bytes_new_from_bytes(bytes, first, size ? last + 1 - first : 0);
    g_bytes_unref(bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(part);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(part)));
    webkit_uri_scheme_response_set_content_type(response, type);
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    if (status == 206) {
        SoupMessageHeaders* extra = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        std::string content_range =
            "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
        soup_message_headers_replace(extra, "Content-Range", content_range.c_str());
        webkit_uri_scheme_response_set_http_headers(response, extra);
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(part);
}

int main(int argc, char** argv) {
    gdk_set_allowed_backends("x11");
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    // The same engine settings as the shell's, so the comparison shows what the shell adds.
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    bool two_views = false;
    const char* url = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--two-views") two_views = true;
        if (arg == "--app" && i + 1 < argc) app_folder = argv[++i];
        if (arg == "--url" && i + 1 < argc) url = argv[++i];
    }
    if (!app_folder.empty()) {
        webkit_web_context_register_uri_scheme(context, "nalvo", serve_file, nullptr, nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                              "nalvo");
    }
    auto load = [url](GtkWidget* view, const char* fragment) {
        if (url) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
        else if (app_folder.empty()) webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kBenchPage, "nalvo://localhost/");
        else webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (std::string("nalvo://localhost/") + fragment).c_str());
    };
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_FINISHED) {
                             std::printf("LOADED %.3f\n", now_ms());
                             std::fflush(stdout);
                         }
                     }),
                     nullptr);
    if (url)
        g_signal_connect(view, "notify::title", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer) {
                             const char* title = webkit_web_view_get_title(view);
                             if (!title || !*title) return;
                             std::printf("%s\n", title);
                             std::fflush(stdout);
                         }),
                         nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    load(view, "");
    if (two_views) {
        GtkWidget* hidden = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(hidden), 600, 400);
        GtkWidget* second = webkit_web_view_new_with_context(context);
        gtk_container_add(GTK_CONTAINER(hidden), second);
        load(second, "#/quick-nalvo");
        gtk_widget_realize(hidden);
    }
    gtk_widget_show_all(window);
    gtk_main();
}
