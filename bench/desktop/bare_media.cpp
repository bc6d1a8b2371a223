// The bare engine beside the shell for the media benchmark: one window showing a page from an
// address (the benchmark's page over http on 127.0.0.1), each title it sets a line on stdout.
#include <cstdio>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    gdk_set_allowed_backends("x11");
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    g_signal_connect(view, "notify::title", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer) {
                         if (const char* title = webkit_web_view_get_title(view)) {
                             std::printf("%s\n", title);
                             std::fflush(stdout);
                         }
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
}
