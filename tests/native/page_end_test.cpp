// A window's page that goes, by a new load or by the end of its process: its requests are
// cancelled and its reply channels closed, so that nothing of it reaches the page after it,
// whose channels are numbered from 1 again.
#include "native_fixture.hpp"

namespace nalvo::test {
namespace {

class PageEndTest : public NativeFixture {
protected:
    // A request of the window's new page on its first channel.
    platform::CommandAnswer request_on(const std::string& label, const std::string& id, std::uint64_t channel) {
        Json payload = {{"id", id},
                        {"method", "speech.status"},
                        {"args", Json::object()},
                        {"reply", {{"__nalvoChannel", channel}}}};
        return desktop_->invoke(label, "native_request", std::move(payload));
    }
};

TEST_F(PageEndTest, NothingOfTheGonePageReachesThePageAfterIt) {
    struct Case {
        const char* name;
        void (*end)(platform::headless::HeadlessDesktop&);
    };
    const Case cases[] = {
        {"a new load", [](platform::headless::HeadlessDesktop& d) { d.load_page("main"); }},
        // Its reload refused, so that only the ending itself can have closed what it had.
        {"its process ended",
         [](platform::headless::HeadlessDesktop& d) {
             d.fail_operation("window:main:reload", "refused");
             d.end_page_process("main");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop_->take_log();
        auto generation = document_generation("main").value();
        auto first = std::to_string(generation);
        std::uint64_t held = 0, other = 0;
        ASSERT_TRUE(resolved_null(request("main", "held-" + first, "speech.start", {{"hold", true}}, &held)));
        ASSERT_TRUE(resolved_null(request("quick-nalvo", "other-" + first, "speech.start", {{"hold", true}}, &other)));

        c.end(*desktop_);
        desktop_->pump();
        // The recording was cancelled: its worker ended, and its answer went nowhere.
        ASSERT_TRUE(
            desktop_->pump_until([&] { return pending_speech_request_ids().size() == 1; }, std::chrono::seconds(10)));
        EXPECT_EQ(pending_speech_request_ids(), std::vector<std::string>{"other-" + first});
        EXPECT_TRUE(messages(held).empty()) << messages(held).front().dump();
        EXPECT_GT(document_generation("main").value(), generation);
        desktop_->clear_failures();

        // The new page's first channel carries the new page's answer only.
        ASSERT_TRUE(resolved_null(request_on("main", "status-" + first, held)));
        ASSERT_TRUE(wait_messages(held, 1));
        auto got = messages(held);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got.front()["id"], "status-" + first);

        // The other window's page was not touched.
        ASSERT_TRUE(resolved_null(cancel("quick-nalvo", "other-" + first)));
        ASSERT_TRUE(wait_messages(other, 1));
        EXPECT_EQ(messages(other).front()["value"]["code"], "cancelled");
        ASSERT_TRUE(settle());
    }
}

// A window made again under the label of a destroyed one counts its pages afresh; the
// destroyed one's channels stay closed.
TEST_F(PageEndTest, AWindowMadeAgainUnderTheLabelGetsNothingOfTheDestroyedOne) {
    const std::string label = "quick-nalvo-review-a1";
    std::uint64_t held = 0;
    ASSERT_TRUE(resolved_null(request(label, "held-review", "speech.start", {{"hold", true}}, &held)));
    ASSERT_TRUE(app_->get_window(label)->destroy());
    desktop_->pump();
    platform::WindowConfig config;
    config.label = label;
    ASSERT_TRUE(app_->create_window(config, ""));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(messages(held).empty()) << messages(held).front().dump();
    ASSERT_TRUE(resolved_null(request_on(label, "status-review", held)));
    ASSERT_TRUE(wait_messages(held, 1));
    EXPECT_EQ(messages(held).front()["id"], "status-review");
}

} // namespace
} // namespace nalvo::test
