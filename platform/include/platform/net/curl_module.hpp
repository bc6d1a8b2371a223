#pragma once
// libcurl behind libnalvo-net.so: the handful of its calls the shell makes, as one table. The
// wrappers below answer as curl does when it cannot start (null handles, CURLE_FAILED_INIT)
// while there is no module, so every caller keeps its own failure text for that case.
#include <type_traits>

#include <curl/curl.h>

#include <platform/module.hpp>

namespace platform::net {

inline constexpr modules::ModuleFile kNetModule{"HTTP", "libnalvo-net.so", "nalvo_net_module", 1};

struct CurlModule {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL*);
    void (*easy_reset)(CURL*);
    CURLcode (*setopt_long)(CURL*, CURLoption, long);
    CURLcode (*setopt_pointer)(CURL*, CURLoption, const void*);
    CURLcode (*setopt_function)(CURL*, CURLoption, void (*)());
    CURLcode (*getinfo)(CURL*, CURLINFO, void* out);
    const char* (*easy_strerror)(CURLcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    CURLU* (*url)();
    void (*url_cleanup)(CURLU*);
    CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int flags);
    CURLUcode (*url_get)(CURLU*, CURLUPart, char** out, unsigned int flags);
    void (*free)(void*);
    CURLM* (*multi_init)();
    CURLMcode (*multi_cleanup)(CURLM*);
    CURLMcode (*multi_add_handle)(CURLM*, CURL*);
    CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
    CURLMcode (*multi_perform)(CURLM*, int* running);
    CURLMcode (*multi_poll)(CURLM*, int timeout_ms);
    CURLMcode (*multi_wakeup)(CURLM*);
    CURLMsg* (*multi_info_read)(CURLM*, int* queued);
};

// The table of the module, loaded on first use; null when it is missing or broken.
const CurlModule* curl_module();
// libcurl's own table, for the module and for programs that link it in.
const CurlModule& linked_curl_module();
// The program's provider: the module file or the linked table (defined by the one it links).
const CurlModule* default_curl_module();

namespace testing {
// null: as if the module were missing.
void use_curl_module(const CurlModule* module);
} // namespace testing

namespace curl {

inline CURL* easy_init() {
    const auto* m = curl_module();
    return m ? m->easy_init() : nullptr;
}
inline void easy_cleanup(CURL* easy) {
    if (const auto* m = curl_module(); m && easy) m->easy_cleanup(easy);
}
inline void easy_reset(CURL* easy) {
    if (const auto* m = curl_module()) m->easy_reset(easy);
}

// One setter for every kind of option value, as curl_easy_setopt takes them.
template <class T>
CURLcode setopt(CURL* easy, CURLoption option, T value) {
    const auto* m = curl_module();
    if (!m) return CURLE_FAILED_INIT;
    if constexpr (std::is_integral_v<T>) {
        return m->setopt_long(easy, option, static_cast<long>(value));
    } else if constexpr (std::is_function_v<std::remove_pointer_t<T>>) {
        return m->setopt_function(easy, option, reinterpret_cast<void (*)()>(value));
    } else {
        static_assert(std::is_pointer_v<T>);
        return m->setopt_pointer(easy, option, static_cast<const void*>(value));
    }
}

template <class T>
CURLcode getinfo(CURL* easy, CURLINFO info, T* out) {
    const auto* m = curl_module();
    return m ? m->getinfo(easy, info, out) : CURLE_FAILED_INIT;
}

inline const char* easy_strerror(CURLcode code) {
    const auto* m = curl_module();
    return m ? m->easy_strerror(code) : "the HTTP module is unavailable";
}
inline curl_slist* slist_append(curl_slist* list, const char* text) {
    const auto* m = curl_module();
    return m ? m->slist_append(list, text) : nullptr;
}
inline void slist_free_all(curl_slist* list) {
    if (const auto* m = curl_module(); m && list) m->slist_free_all(list);
}
inline CURLU* url() {
    const auto* m = curl_module();
    return m ? m->url() : nullptr;
}
inline void url_cleanup(CURLU* url) {
    if (const auto* m = curl_module(); m && url) m->url_cleanup(url);
}
inline CURLUcode url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
    const auto* m = curl_module();
    return m && url ? m->url_set(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}
inline CURLUcode url_get(CURLU* url, CURLUPart part, char** out, unsigned int flags) {
    const auto* m = curl_module();
    return m && url ? m->url_get(url, part, out, flags) : CURLUE_OUT_OF_MEMORY;
}
inline void free(void* text) {
    if (const auto* m = curl_module(); m && text) m->free(text);
}

} // namespace curl

} // namespace platform::net
