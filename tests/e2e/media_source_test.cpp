// The media source of the shell's web-process module in the engine's own player pipeline, outside
// any web process: the module loaded and set up as the engine does it, the shell's media server
// behind it, the player's sinks showing nothing.
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "map_assets.hpp"
#include "media_server.hpp"
#include "support/file_bytes.hpp"

namespace platform::linux_desktop {
namespace {

struct Outcome {
    bool prerolled = false;
    std::string error;  // the first error the player posted
};

// Runs `action` on a thread of the lowest priority there is, on this one processor: any thread of
// normal priority that wakes meanwhile runs first, until it waits.
void starved(const std::function<void()>& action) {
    std::thread([&] {
        sched_param none{};
        EXPECT_EQ(pthread_setschedparam(pthread_self(), SCHED_IDLE, &none), 0);
        action();
    }).join();
}

class MediaSourceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One processor for the players' threads (they are made after this), so that a starved
        // thread really waits for the others.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);

        auto base = std::filesystem::temp_directory_path() / ("nalvo-media-source-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(base);
        base_ = new std::filesystem::path(base);
        auto assets = std::make_shared<MapAssets>();
        assets->files = {{"/media/clip.webm", test_support::fixture_bytes(E2E_MEDIA_DIR "/clip.webm")},
                         {"/media/damaged.webm", test_support::fixture_bytes(E2E_MEDIA_DIR "/damaged.webm")}};
        auto started = MediaServer::start(base, assets);
        ASSERT_TRUE(started) << started.error();
        server_ = started->release();

        void* module = ::dlopen(E2E_MEDIA_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_TRUE(module) << ::dlerror();
        using Initialize = void (*)(void*, GVariant*);
        auto initialize =
            reinterpret_cast<Initialize>(::dlsym(module, "webkit_web_extension_initialize_with_user_data"));
        ASSERT_TRUE(initialize);
        auto* data =
            g_variant_ref_sink(g_variant_new("(ss)", server_->socket_path().c_str(), server_->secret().c_str()));
        initialize(nullptr, data);
        g_variant_unref(data);
        gst_init(nullptr, nullptr);
        // The module registers its source once GStreamer's classes come to be made, as in the
        // engine. A first task made here, at normal priority, sets the priority of the player
        // threads that GLib's pool makes later.
        Outcome warm = preroll("nalvo://localhost/media/clip.webm", false);
        ASSERT_TRUE(warm.prerolled) << warm.error;
        ASSERT_NE(gst_registry_lookup_feature(gst_registry_get(), "nalvomediasrc"), nullptr);
    }
    static void TearDownTestSuite() {
        delete server_;
        if (base_) std::filesystem::remove_all(*base_);
        delete base_;
    }

    // Takes `address` to PAUSED as the engine's player does, the pipeline set up (the demuxer
    // plugged) on this thread or on a starved one, and says whether it prerolled or failed first.
    static Outcome preroll(const char* address, bool starve_set_up) {
        GstElement* player = gst_element_factory_make("playbin", nullptr);
        g_object_set(player, "uri", address, "video-sink", gst_element_factory_make("fakesink", nullptr), "audio-sink",
                     gst_element_factory_make("fakesink", nullptr), nullptr);
        auto pause = [&] { gst_element_set_state(player, GST_STATE_PAUSED); };
        if (starve_set_up) starved(pause);
        else pause();
        Outcome outcome;
        GstBus* bus = gst_element_get_bus(player);
        GstMessage* message = gst_bus_timed_pop_filtered(
            bus, 20 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_ASYNC_DONE));
        if (!message) outcome.error = "neither prerolled nor failed in 20 s";
        else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ASYNC_DONE) outcome.prerolled = true;
        else {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            outcome.error = error->message;
            g_error_free(error);
        }
        if (message) gst_message_unref(message);
        gst_object_unref(bus);
        gst_element_set_state(player, GST_STATE_NULL);
        gst_object_unref(player);
        return outcome;
    }

    static inline std::filesystem::path* base_ = nullptr;
    static inline MediaServer* server_ = nullptr;
};

// A demuxer reading a damaged header from memory fails at once, while the bin that plugged it may
// still be setting it up and would drop its error: a starved set-up gives that moment every time.
// The error still reaches the player, which turns it into the element's MediaError.
TEST_F(MediaSourceTest, ADamagedFileFailsHoweverLateItsDemuxerIsSetUp) {
    for (bool starve : {false, true}) {
        SCOPED_TRACE(starve ? "set up on a starved thread" : "set up at normal priority");
        for (int run = 0; run < 10; ++run) {
            auto damaged = preroll("nalvo://localhost/media/damaged.webm", starve);
            EXPECT_FALSE(damaged.prerolled) << "run " << run;
            EXPECT_EQ(damaged.error, "Could not demultiplex stream.") << "run " << run;
        }
        auto whole = preroll("nalvo://localhost/media/clip.webm", starve);
        EXPECT_TRUE(whole.prerolled) << whole.error;
    }
}

} // namespace
} // namespace platform::linux_desktop
