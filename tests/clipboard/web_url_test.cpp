// Web addresses parsed as a browser parses them, then serialized for the HTTP client.
#include <gtest/gtest.h>

#include "clipboard/web_url.hpp"

namespace nalvo::clipboard {
namespace {

TEST(WebUrl, ParsesAndSerializesAsBrowsersDo) {
    struct Case {
        const char* input;
        const char* href;  // or the failure's message
        bool parses = true;
    };
    const Case cases[] = {
        // What the page hands over as a browser would take it.
        {"https://host/a b.png", "https://host/a%20b.png"},
        {"http:127.0.0.1:1/x.png", "http://127.0.0.1:1/x.png"},
        {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
        {"http:///example.com", "http://example.com/"},
        {"  http://example.com/\t\n x  ", "http://example.com/%20x"},
        {"HTTP://EXAMPLE.COM/Path", "http://example.com/Path"},
        // Ports: the default is dropped, digits only, 16 bits.
        {"http://example.com:80/", "http://example.com/"},
        {"https://example.com:443", "https://example.com/"},
        {"https://example.com:80", "https://example.com:80/"},
        {"http://example.com:0080/", "http://example.com/"},
        {"http://example.com:/", "http://example.com/"},
        {"http://example.com:65535/", "http://example.com:65535/"},
        {"http://example.com:65536/", "invalid port number", false},
        {"http://example.com:8a/", "invalid port number", false},
        // User information: the last "@" ends it, the first ":" splits it.
        {"http://user:pa:ss@host/", "http://user:pa%3Ass@host/"},
        {"http://a@b@host/", "http://a%40b@host/"},
        {"http://@host/", "http://host/"},
        {"http://user@/", "empty host", false},
        {"http:///", "empty host", false},
        {"http://?x", "empty host", false},
        // IPv4 in all its forms.
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://0177.0.0.1/", "http://127.0.0.1/"},
        {"http://1.2.3.4./", "http://1.2.3.4/"},
        {"http://0x/", "http://0.0.0.0/"},
        {"http://256.0.0.1/", "invalid IPv4 address", false},
        {"http://1.2.3.4.5/", "invalid IPv4 address", false},
        {"http://1.2.3.09/", "invalid IPv4 address", false},
        {"http://4294967296/", "invalid IPv4 address", false},
        {"http://example.1/", "invalid IPv4 address", false},
        {"http://1.example/", "http://1.example/"},
        // IPv6, compressed at the first longest run of zeros.
        {"http://[::1]:8080/", "http://[::1]:8080/"},
        {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},
        {"http://[ABCD::]/", "http://[abcd::]/"},
        {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
        {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
        {"http://[1::2::3]/", "invalid IPv6 address", false},
        {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address", false},
        {"http://[::1/", "invalid IPv6 address", false},
        {"http://[::1.2.3]/", "invalid IPv6 address", false},
        // Domains: percent-decoded, mapped to ASCII, forbidden characters refused.
        {"http://ex%41mple.com/", "http://example.com/"},
        {"http://exampl%65/", "http://example/"},  // an escape that ends the host
        {"http://B\xC3\xBC"
         "cher.de/",
         "http://xn--bcher-kva.de/"},
        {"http://\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88/", "http://xn--r8jz45g.xn--zckzah/"},
        {"http://exa mple.com/", "invalid domain character", false},
        {"http://ex%20ample.com/", "invalid domain character", false},
        {"http://a<b/", "invalid domain character", false},
        // Paths: dot segments, percent-encoding of what a path cannot hold.
        {"http://example.com/a/./b/../c", "http://example.com/a/c"},
        {"http://example.com/a/%2e%2E/b", "http://example.com/b"},
        {"http://example.com/a/..", "http://example.com/"},
        {"http://example.com/a/.", "http://example.com/a/"},
        {"http://example.com/../../x", "http://example.com/x"},
        {"http://example.com//a", "http://example.com//a"},
        {"http://example.com/a%2fb%zz", "http://example.com/a%2fb%zz"},
        {"http://example.com/{}`|\"<>", "http://example.com/%7B%7D%60|%22%3C%3E"},
        {"http://example.com/\xC3\xA9?q=\xC3\xA9#f \xC3\xA9", "http://example.com/%C3%A9?q=%C3%A9#f%20%C3%A9"},
        {"http://example.com/?a'b c", "http://example.com/?a%27b%20c"},
        {"http://example.com?", "http://example.com/?"},
        {"http://example.com#", "http://example.com/#"},
        // Schemes.
        {"file:///etc/passwd", "Unsupported URL", false},
        {"data:image/png;base64,AAAA", "Unsupported URL", false},
        {"ftp://example.com/", "Unsupported URL", false},
        {"127.0.0.1/png", "relative URL without a base", false},
        {"//example.com/", "relative URL without a base", false},
        {"1http://x", "relative URL without a base", false},
        {"", "relative URL without a base", false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_web_url(c.input);
        if (c.parses) {
            ASSERT_TRUE(parsed) << c.input << ": " << parsed.error();
            EXPECT_EQ(parsed->href(), c.href) << c.input;
        } else {
            ASSERT_FALSE(parsed) << c.input << " gave " << parsed->href();
            EXPECT_EQ(parsed.error(), c.href) << c.input;
        }
    }
}

TEST(WebUrl, TheFragmentIsNotSent) {
    auto parsed = parse_web_url("https://u:p@example.com:8443/a?b#c");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->request_target(), "https://u:p@example.com:8443/a?b");
    EXPECT_EQ(parsed->href(), "https://u:p@example.com:8443/a?b#c");
}

} // namespace
} // namespace nalvo::clipboard
