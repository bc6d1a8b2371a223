// The desktop's stopped page, built from the shell's words without a desktop.
#include <gtest/gtest.h>

#include "stopped_page.hpp"

namespace platform::linux_desktop {
namespace {

TEST(StoppedPage, TheWordsAreTextAndTheButtonLoadsTheWindowsOwnPage) {
    auto html = stopped_page_html({"<b>Nalvo</b> stopped", "It & \"it\" stopped.", "Re<load>"},
                                  "nalvo://localhost/#/quick-nalvo?a=\"1\"&b=2");
    for (const char* text :
         {"<title>&lt;b&gt;Nalvo&lt;/b&gt; stopped</title>", "<h1>&lt;b&gt;Nalvo&lt;/b&gt; stopped</h1>",
          "<p>It &amp; &quot;it&quot; stopped.</p>", ">Re&lt;load&gt;</button>",
          "data-page=\"nalvo://localhost/#/quick-nalvo?a=&quot;1&quot;&amp;b=2\""})
        EXPECT_NE(html.find(text), std::string::npos) << text;
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    // It loads nothing: no address but the window's own page, and a policy that allows none.
    EXPECT_EQ(html.find("src="), std::string::npos);
    EXPECT_NE(html.find("default-src 'none'"), std::string::npos);
}

} // namespace
} // namespace platform::linux_desktop
