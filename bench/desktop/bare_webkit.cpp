// The baseline: a bare WebKitGTK window showing the benchmark page from memory. Prints
// "LOADED <CLOCK_MONOTONIC ms>" when the page has finished loading. With --two-views it also
// builds a second, hidden window with its own view of the page, as the shell's setup builds the
// quick-capture window beside the main one.
#include <cstdio>
#include <ctime>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bench_page.hpp"

static double now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
    gdk_set_allowed_backends("x11");
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    // The same engine settings as the shell's, so the comparison shows what the shell adds.
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_FINISHED) {
                             std::printf("LOADED %.3f\n", now_ms());
                             std::fflush(stdout);
                         }
                     }),
                     nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kBenchPage, "nalvo://localhost/");
    if (argc > 1 && std::string_view(argv[1]) == "--two-views") {
        GtkWidget* hidden = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(hidden), 600, 400);
        GtkWidget* second = webkit_web_view_new_with_context(context);
        gtk_container_add(GTK_CONTAINER(hidden), second);
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(second), kBenchPage, "nalvo://localhost/");
        gtk_widget_realize(hidden);
    }
    gtk_widget_show_all(window);
    gtk_main();
}
