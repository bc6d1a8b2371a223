/*
 * Builds one process-wide table of function pointers into the linked libcurl, which the shell
 * calls instead of calling libcurl directly. Most entries point straight at libcurl functions. The
 * variadic `curl_easy_setopt` and `curl_easy_getinfo`, and the longer `curl_multi_poll`, are
 * wrapped in small fixed-signature functions so they can be stored as plain pointers.
 */
#define CURL_DISABLE_TYPECHECK  // options pass through as the table types them
// libcurl's functions as the table the shell calls through.
#include <platform/net/curl_module.hpp>

namespace platform::net {

namespace {

// A variadic function has no single pointer type, so each setopt wrapper fixes the third
// argument's type: long, data pointer or function pointer.
CURLcode setopt_long(CURL* easy, CURLoption option, long value) { return curl_easy_setopt(easy, option, value); }
CURLcode setopt_pointer(CURL* easy, CURLoption option, const void* value) {
    return curl_easy_setopt(easy, option, value);
}
CURLcode setopt_function(CURL* easy, CURLoption option, void (*value)()) {
    return curl_easy_setopt(easy, option, value);
}
CURLcode getinfo(CURL* easy, CURLINFO info, void* out) { return curl_easy_getinfo(easy, info, out); }
// Passes no extra file descriptors, so the poll waits only on the multi handle's own sockets,
// until `timeout_ms` ends or `curl_multi_wakeup` is called.
CURLMcode multi_poll(CURLM* multi, int timeout_ms) { return curl_multi_poll(multi, nullptr, 0, timeout_ms, nullptr); }
void free_text(void* text) { curl_free(text); }

} // namespace

const CurlModule& linked_curl_module() {
    // A function-local static, so it is built once on the first call and every caller gets the
    // same table.
    static const CurlModule table{
        .global_init = &curl_global_init,
        .easy_init = &curl_easy_init,
        .easy_cleanup = &curl_easy_cleanup,
        .easy_reset = &curl_easy_reset,
        .setopt_long = &setopt_long,
        .setopt_pointer = &setopt_pointer,
        .setopt_function = &setopt_function,
        .getinfo = &getinfo,
        .easy_strerror = &curl_easy_strerror,
        .slist_append = &curl_slist_append,
        .slist_free_all = &curl_slist_free_all,
        .url = &curl_url,
        .url_cleanup = &curl_url_cleanup,
        .url_set = &curl_url_set,
        .url_get = &curl_url_get,
        .free = &free_text,
        .multi_init = &curl_multi_init,
        .multi_cleanup = &curl_multi_cleanup,
        .multi_add_handle = &curl_multi_add_handle,
        .multi_remove_handle = &curl_multi_remove_handle,
        .multi_perform = &curl_multi_perform,
        .multi_poll = &multi_poll,
        .multi_wakeup = &curl_multi_wakeup,
        .multi_info_read = &curl_multi_info_read,
    };
    return table;
}

} // namespace platform::net
