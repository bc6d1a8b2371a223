#include "stopped_page.hpp"

#include <platform/url.hpp>

namespace platform::linux_desktop {

std::string stopped_page_html(const StoppedPage& page, std::string_view page_uri) {
    // No address in it but the window's own page: it loads nothing, and its one script only
    // takes the button's press.
    std::string html =
        "<!doctype html><html><head><meta charset=\"utf-8\">"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
        "script-src 'unsafe-inline'\">"
        "<title>";
    html += escape_markup(page.title);
    html +=
        "</title><style>"
        "html{height:100%;background:#f3efe6;color:#2b2b2b;font:15px/1.5 system-ui,sans-serif}"
        "body{margin:0;height:100%}"
        // The button sits at the window's centre, the words above it.
        "main{position:absolute;left:0;right:0;bottom:calc(50% + 1.6em);padding:0 2em;text-align:center}"
        "h1{font-size:1.3em;margin:0 0 .4em}p{margin:0 auto;max-width:26em}"
        "button{position:absolute;left:50%;top:50%;transform:translate(-50%,-50%);font:inherit;"
        "padding:.45em 1.6em;border:1px solid #2b2b2b;border-radius:6px;background:#fff;color:inherit;cursor:pointer}"
        "</style></head><body><main><h1>";
    html += escape_markup(page.title);
    html += "</h1><p>";
    html += escape_markup(page.message);
    html += "</p></main><button id=\"reload\" autofocus data-page=\"";
    html += escape_markup(page_uri);
    html += "\">";
    html += escape_markup(page.button);
    html +=
        "</button><script>"
        "const b=document.getElementById('reload');b.addEventListener('click',()=>location.replace(b.dataset.page));"
        "</script></body></html>";
    return html;
}

} // namespace platform::linux_desktop
