#include "auth_server/auth_server.hpp"

extern "C" {
extern const char auth_sign_in_page_html[];
extern const unsigned long auth_sign_in_page_html_size;
}

namespace nalvo {

// Browsers never send the URL fragment to a server, so the page (sign-in.html) posts it back itself.
const std::string& auth_sign_in_page() {
    static const std::string page(auth_sign_in_page_html, auth_sign_in_page_html_size);
    return page;
}

} // namespace nalvo
