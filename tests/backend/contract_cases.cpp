// The table of desktop behaviours: window operations from the loop thread and from another
// thread, the size and place of a window the user cannot resize, close requests and their
// veto, destroyed windows, focus changes reaching the page, a create_window that its caller
// gave up on, and one refused for want of descriptors.
#include "contract.hpp"

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <platform/descriptors.hpp>

using namespace std::chrono_literals;
using platform::App;
using platform::WindowPtr;

namespace contract {
namespace {

// The desktop's own limit: long enough for a window to be built on a busy machine. The
// time-out case waits it out once.
constexpr auto kCallLimit = 10s;
constexpr auto kWait = 30s;

class FixedPage final : public platform::AssetSource {
public:
    std::optional<platform::Asset> resolve(std::string_view path) const override {
        // A page taller than the window it is in, as a long draft is.
        std::string text = path.starts_with("/tall")
                               ? "<!doctype html><html><body style=\"margin:0;height:1500px\">tall</body></html>"
                               : "<!doctype html><html><body>contract</body></html>";
        return platform::Asset{"/index.html", {text.begin(), text.end()}};
    }
};

// The page reports each focus change it is given as a command.
constexpr const char* kFocusProbe =
    "window.__NALVO_IPC__.currentWindow.onFocusChanged(function (e) {"
    "  window.__NALVO_IPC__.invoke('page_focus', { focused: e.payload });"
    "});\n";

struct World {
    std::unique_ptr<Harness> harness;
    std::unique_ptr<App> app;
    std::mutex mutex;
    std::map<std::string, std::vector<bool>> page_focus;
    std::map<std::string, bool> loaded;
    std::map<std::string, int> loads_started;
    std::map<std::string, int> page_endings;
    std::map<std::string, platform::PageEndReason> end_reasons;
};

World& world() {
    static World w;
    return w;
}

std::vector<bool> page_focus(const std::string& label) {
    if (auto recorded = world().harness->page_focus(label)) return *recorded;
    std::lock_guard lock(world().mutex);
    return world().page_focus[label];
}

bool loaded(const std::string& label) {
    std::lock_guard lock(world().mutex);
    return world().loaded[label];
}

template <class T>
T recorded(const std::map<std::string, T>& map, const std::string& label) {
    std::lock_guard lock(world().mutex);
    auto found = map.find(label);
    return found == map.end() ? T{} : found->second;
}

bool eventually(const std::function<bool()>& pred) { return world().harness->pump_until(pred, kWait); }

// Runs what the loop has queued until now.
bool drained() {
    std::atomic<bool> ran = false;
    world().app->post([&] { ran = true; });
    return eventually([&] { return ran.load(); });
}

enum class From { loop, other };

// Runs fn on the loop thread, or on a thread of its own while the loop keeps running.
template <class F>
auto run_from(From from, F fn) -> decltype(fn()) {
    if (from == From::loop) return fn();
    auto task = std::packaged_task<decltype(fn())()>(std::move(fn));
    auto result = task.get_future();
    std::thread thread(std::move(task));
    bool done = eventually([&] { return result.wait_for(0s) == std::future_status::ready; });
    thread.join();
    EXPECT_TRUE(done) << "the call from another thread did not come back";
    return result.get();
}

std::string read_error(const platform::Status& status) { return status ? std::string("ok") : status.error(); }

class Desktop : public ::testing::Test {
protected:
    App& app() { return *world().app; }

    // A shown window; with_page: once its page has loaded.
    WindowPtr open(const std::string& label, bool with_page = false) {
        platform::WindowConfig config;
        config.label = label;
        config.title = label;
        config.width = 320;
        config.height = 240;
        config.visible = true;
        auto window = app().create_window(config, kFocusProbe);
        EXPECT_TRUE(window) << (window ? "" : window.error());
        if (!window) return nullptr;
        if (!with_page) return *window;
        world().harness->load_page(label);
        EXPECT_TRUE(eventually([&] { return loaded(label); })) << "the page of " << label << " did not load";
        return *window;
    }

    static std::string label_for(const std::string& stem) {
        auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string label = stem + "-" + info->name();
        for (auto& c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '-';
        return label;
    }
};

// ---- window operations, each from the loop thread and from another thread ----

struct OperationCase {
    const char* name;
    // The operation on a shown window; its status.
    std::function<platform::Status(platform::Window&)> operate;
    // What holds once the desktop has acted on it.
    std::function<bool(App&, platform::Window&)> holds;
};

const std::vector<OperationCase> kOperations = {
    {"show", [](platform::Window& w) { return w.show(); },
     [](App&, platform::Window& w) { return w.is_visible().value_or(false); }},
    {"hide", [](platform::Window& w) { return w.hide(); },
     [](App&, platform::Window& w) { return w.is_visible() == platform::Result<bool>(false); }},
    {"set_focus", [](platform::Window& w) { return w.set_focus(); },
     [](App&, platform::Window& w) { return w.is_focused().value_or(false); }},
    {"set_size",
     [](platform::Window& w) {
         return w.set_size({400, 300});
     },
     [](App&, platform::Window& w) {
         return w.inner_size() == platform::Result<platform::PhysicalSize>({400, 300});
     }},
    {"unminimize", [](platform::Window& w) { return w.unminimize(); },
     [](App&, platform::Window& w) { return w.is_minimized() == platform::Result<bool>(false); }},
    {"destroy", [](platform::Window& w) { return w.destroy(); },
     [](App& app, platform::Window& w) { return !app.get_window(w.label()) && !w.is_visible(); }},
    {"close", [](platform::Window& w) { return w.close(); },
     [](App& app, platform::Window& w) { return !app.get_window(w.label()); }},
};

void PrintTo(const OperationCase& c, std::ostream* out) { *out << c.name; }

class Operation : public Desktop, public ::testing::WithParamInterface<std::tuple<OperationCase, From>> {};

TEST_P(Operation, AnswersTheRealStatusAndTakesEffect) {
    auto [op, from] = GetParam();
    auto window = open(label_for("op"));
    ASSERT_TRUE(window);
    auto status = run_from(from, [&] { return op.operate(*window); });
    EXPECT_EQ(read_error(status), "ok");
    EXPECT_TRUE(eventually([&] { return op.holds(app(), *window); }));
    (void)window->destroy();
}

TEST_P(Operation, OnADestroyedWindowFailsAsDestroyed) {
    auto [op, from] = GetParam();
    auto window = open(label_for("gone"));
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->destroy());
    // Gone for the application as soon as destroy() has returned.
    EXPECT_FALSE(app().get_window(window->label()));
    auto status = run_from(from, [&] { return op.operate(*window); });
    EXPECT_EQ(read_error(status), "window destroyed");
}

INSTANTIATE_TEST_SUITE_P(Table, Operation,
                         ::testing::Combine(::testing::ValuesIn(kOperations),
                                            ::testing::Values(From::loop, From::other)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == From::loop ? "_FromLoop" : "_FromOther");
                         });

// ---- size and place of a window the user cannot resize, shown or hidden ----
//
// What the application does to such a window as it presents, resizes, overlays and dismisses it:
// each size and place it sets takes effect whether the window is shown or hidden, growing or
// shrinking; a hidden window is placed before it is mapped, so it never appears where it was
// before; and the user still cannot resize it.

struct Frame {
    platform::PhysicalPosition position;
    platform::PhysicalSize size;
    bool visible = true;
    bool takes_pointer = true;
};

struct PlaceStep {
    const char* what;
    std::function<platform::Status(platform::Window&, const platform::Monitor&)> act;
    // What the window is once the desktop has acted, on the monitor the window is on.
    std::function<Frame(const platform::Monitor&)> expect;
};

struct PlaceCase {
    const char* name;
    std::vector<PlaceStep> steps;
    // On a monitor whose work area is narrower than the window, where the desktop has one;
    // else on the primary monitor.
    bool narrow = false;
};

void PrintTo(const PlaceCase& c, std::ostream* out) { *out << c.name; }

constexpr platform::PhysicalPosition kFirstPlace{100, 60};
constexpr platform::PhysicalPosition kSecondPlace{300, 200};
constexpr platform::PhysicalSize kNominal{676, 700};

// Every status, in order; the first failure.
platform::Status each(std::initializer_list<platform::Status> statuses) {
    for (const auto& status : statuses)
        if (!status) return status;
    return platform::ok();
}

Frame at(platform::PhysicalPosition position, platform::PhysicalSize size, bool visible = true) {
    return {position, size, visible};
}

const PlaceStep kPlacedAndShown{"placed and shown",
                                [](platform::Window& w, const platform::Monitor&) {
                                    return each({w.set_position(kFirstPlace), w.show()});
                                },
                                [](const platform::Monitor&) { return at(kFirstPlace, kNominal); }};

PlaceStep resized(unsigned height) {
    return {"resized",
            [height](platform::Window& w, const platform::Monitor&) {
                return w.set_size({static_cast<double>(kNominal.width), static_cast<double>(height)});
            },
            [height](const platform::Monitor&) {
                return at(kFirstPlace, {kNominal.width, height});
            }};
}

// As the application dismisses a window: hidden, taking the pointer again, at its nominal size.
PlaceStep dismissed(std::function<platform::PhysicalPosition(const platform::Monitor&)> left_at) {
    return {"dismissed",
            [](platform::Window& w, const platform::Monitor&) {
                return each({w.hide(), w.set_ignore_cursor_events(false),
                             w.set_size({static_cast<double>(kNominal.width), static_cast<double>(kNominal.height)})});
            },
            [left_at](const platform::Monitor& m) { return at(left_at(m), kNominal, false); }};
}

PlaceStep placed_while_hidden(platform::PhysicalPosition position) {
    return {"placed while hidden",
            [position](platform::Window& w, const platform::Monitor&) { return w.set_position(position); },
            [position](const platform::Monitor&) { return at(position, kNominal, false); }};
}

PlaceStep shown(platform::PhysicalPosition position) {
    return {"shown", [](platform::Window& w, const platform::Monitor&) { return w.show(); },
            [position](const platform::Monitor&) { return at(position, kNominal); }};
}

// Centred on the work area's width at its top, as the quick-capture window is placed: partly left
// of it when the work area is narrower than the window.
platform::PhysicalPosition centred_at_top(const platform::Monitor& m) {
    auto width = static_cast<int>(m.work_area_size.width);
    return {m.work_area_position.x + (width - static_cast<int>(kNominal.width)) / 2, m.work_area_position.y};
}

const PlaceStep kCentredAndShown{"centred at the work area's top and shown",
                                 [](platform::Window& w, const platform::Monitor& m) {
                                     return each({w.set_position(centred_at_top(m)), w.show()});
                                 },
                                 [](const platform::Monitor& m) { return at(centred_at_top(m), kNominal); }};

// As a page asks for all the room of the work area, then for less, with the top 18 % down.
const PlaceStep kAsHighAsTheWorkArea{
    "as high as the work area",
    [](platform::Window& w, const platform::Monitor& m) {
        return w.set_size({static_cast<double>(kNominal.width), static_cast<double>(m.work_area_size.height)});
    },
    [](const platform::Monitor& m) {
        return at(centred_at_top(m), {kNominal.width, m.work_area_size.height});
    }};

platform::PhysicalPosition lower_place(const platform::Monitor& m) {
    return {centred_at_top(m).x,
            m.work_area_position.y + static_cast<int>(static_cast<double>(m.work_area_size.height) * 0.18)};
}

const PlaceStep kShrunkAndMovedDown{
    "shrunk and moved down",
    [](platform::Window& w, const platform::Monitor& m) {
        return each({w.set_size({static_cast<double>(kNominal.width), 717}), w.set_position(lower_place(m))});
    },
    [](const platform::Monitor& m) {
        return at(lower_place(m), {kNominal.width, 717});
    }};

const std::vector<PlaceCase> kPlaceCases = {
    {"ShrinkAfterGrow", {kPlacedAndShown, resized(900), resized(420), resized(160)}},
    {"ResetSizeAtDismissal",
     {kPlacedAndShown, resized(900), dismissed([](const platform::Monitor&) { return kFirstPlace; }),
      shown(kFirstPlace)}},
    {"MoveWhileHiddenAfterAFirstMap",
     {kPlacedAndShown,
      {"hidden", [](platform::Window& w, const platform::Monitor&) { return w.hide(); },
       [](const platform::Monitor&) { return at(kFirstPlace, kNominal, false); }},
      placed_while_hidden(kSecondPlace),
      shown(kSecondPlace)}},
    {"OverlayDismissShow",
     {kPlacedAndShown,
      {"overlay over the whole monitor",
       [](platform::Window& w, const platform::Monitor& m) {
           return each({w.set_position(m.position), w.set_physical_size(m.size), w.set_ignore_cursor_events(true)});
       },
       [](const platform::Monitor& m) {
           auto frame = at(m.position, m.size);
           frame.takes_pointer = false;
           return frame;
       }},
      dismissed([](const platform::Monitor& m) { return m.position; }),
      placed_while_hidden(kFirstPlace),
      shown(kFirstPlace)}},
    {"WiderThanItsMonitorsWorkArea", {kCentredAndShown}, true},
    {"ShrinkAndMoveDown", {kCentredAndShown, kAsHighAsTheWorkArea, kShrunkAndMovedDown}},
};

std::string describe(const Frame& f) {
    std::ostringstream out;
    out << "(" << f.position.x << ", " << f.position.y << ") " << f.size.width << "x" << f.size.height
        << (f.visible ? " shown" : " hidden") << (f.takes_pointer ? "" : " passing the pointer through");
    return out.str();
}

std::string describe(const Geometry& g) { return describe(Frame{g.position, g.size}); }

// The window as the application's queries and the desktop's pointer see it now.
Frame seen(platform::Window& w) {
    Frame frame;
    frame.position = w.outer_position().value_or(platform::PhysicalPosition{-99999, -99999});
    frame.size = w.inner_size().value_or(platform::PhysicalSize{});
    frame.visible = w.is_visible().value_or(false);
    frame.takes_pointer = world().harness->takes_pointer(w.label()).value_or(true);
    return frame;
}

bool same(const Frame& a, const Frame& b) {
    return a.position == b.position && a.size == b.size && a.visible == b.visible && a.takes_pointer == b.takes_pointer;
}

class Placement : public Desktop, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(Placement, EachSizeAndPlaceTakesEffectShownOrHidden) {
    auto label = label_for("place");
    platform::WindowConfig config;
    config.label = label;
    config.title = label;
    config.url = "/tall";
    config.width = kNominal.width;
    config.height = kNominal.height;
    config.resizable = false;
    config.decorations = false;
    config.transparent = true;
    config.skip_taskbar = true;
    config.focus = false;
    auto created = app().create_window(config, "");
    ASSERT_TRUE(created) << created.error();
    auto& window = **created;
    // With its page loaded: the engine asks for the room its page takes.
    world().harness->load_page(label);
    ASSERT_TRUE(eventually([&] { return loaded(label); })) << "the page did not load";
    auto monitor = app().primary_monitor();
    if (GetParam().narrow) {
        monitor.reset();
        auto monitors = app().monitors();
        for (auto& m : world().harness->unlisted_monitors()) monitors.push_back(std::move(m));
        for (const auto& m : monitors)
            if (m.work_area_size.width < kNominal.width) monitor = m;
        if (!monitor) {
            (void)window.destroy();
            GTEST_SKIP() << "no monitor of this desktop is narrower than the window";
        }
    }
    ASSERT_TRUE(monitor);
    bool was_visible = false;
    for (const auto& step : GetParam().steps) {
        SCOPED_TRACE(step.what);
        auto expected = step.expect(*monitor);
        ASSERT_EQ(read_error(step.act(window, *monitor)), "ok");
        auto* harness = world().harness.get();
        // The display server's own view, where there is one: a shown window is where it was
        // asked to be, was mapped there rather than moved after, and keeps the user from
        // resizing it.
        const Geometry want{expected.position, expected.size};
        auto server_agrees = [&] {
            auto view = harness->server_view(label);
            if (!view) return true;
            if (!expected.visible) return view->now.size == want.size;
            return view->now == want && view->when_mapped;
        };
        bool settled = eventually([&] { return same(seen(window), expected) && server_agrees(); });
        EXPECT_TRUE(settled) << "want " << describe(expected) << ", see " << describe(seen(window));
        bool mapped_now = expected.visible && !was_visible;
        was_visible = expected.visible;
        if (!expected.visible) {
            // Hidden, it has the size it was given on the server too: nothing that reads the
            // window there (a compositor's first frame, a pager) sees an earlier one.
            if (auto view = harness->server_view(label)) {
                EXPECT_EQ(describe(Geometry{{}, view->now.size}), describe(Geometry{{}, want.size}))
                    << "on the server, hidden";
            }
            continue;
        }
        if (auto view = harness->server_view(label)) {
            EXPECT_EQ(describe(view->now), describe(want)) << "on the server";
            if (mapped_now) {
                EXPECT_EQ(view->when_mapped ? describe(*view->when_mapped) : "not mapped", describe(want))
                    << "where the server mapped it";
            }
            EXPECT_EQ(describe(Geometry{{}, view->min_size}), describe(Geometry{{}, want.size}))
                << "the smallest size the user can give it";
            EXPECT_EQ(describe(Geometry{{}, view->max_size}), describe(Geometry{{}, want.size}))
                << "the largest size the user can give it";
        }
    }
    (void)window.destroy();
}

INSTANTIATE_TEST_SUITE_P(Table, Placement, ::testing::ValuesIn(kPlaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- windows as the application sees them ----

class Threads : public Desktop, public ::testing::WithParamInterface<From> {};

TEST_P(Threads, ACreatedWindowIsRegisteredWhenCreateReturns) {
    auto label = label_for("made");
    platform::WindowConfig config;
    config.label = label;
    auto made = run_from(GetParam(), [&] {
        auto window = app().create_window(config, "");
        // Registered before the call returns, on whichever thread it came.
        return window && app().get_window(label) == *window;
    });
    EXPECT_TRUE(made);
    auto again = run_from(GetParam(), [&] { return app().create_window(config, ""); });
    EXPECT_FALSE(again);
    if (auto window = app().get_window(label)) (void)window->destroy();
}

TEST_P(Threads, ACloseThatTheHookPreventsKeepsTheWindow) {
    auto window = open(label_for("keep"));
    ASSERT_TRUE(window);
    auto status = run_from(GetParam(), [&] { return window->close(); });
    EXPECT_EQ(read_error(status), "ok");
    EXPECT_TRUE(app().get_window(window->label()));
    EXPECT_TRUE(window->is_visible().value_or(false));
    (void)window->destroy();
}

TEST_P(Threads, ClosingAClosedWindowFails) {
    auto window = open(label_for("twice"));
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->close());
    auto status = run_from(GetParam(), [&] { return window->close(); });
    EXPECT_EQ(read_error(status), "window destroyed");
}

TEST_P(Threads, FocusChangesReachThePages) {
    auto first = open(label_for("focus-a"), true);
    auto second = open(label_for("focus-b"), true);
    ASSERT_TRUE(first && second);
    // A window may have the focus from when it was mapped, before its page listened; the
    // moves after the first one change it for certain.
    auto focused_last = [](const std::string& label) {
        auto seen = page_focus(label);
        return !seen.empty() && seen.back();
    };
    for (const auto& window : {first, second, first})
        ASSERT_TRUE(run_from(GetParam(), [&] { return window->set_focus(); }));
    EXPECT_TRUE(eventually([&] { return focused_last(first->label()); }));
    EXPECT_TRUE(eventually([&] {
        auto seen = page_focus(second->label());
        return seen.size() >= 2 && seen[seen.size() - 2] && !seen.back();
    })) << "the page of the window that lost the focus was not told";
    (void)first->destroy();
    (void)second->destroy();
}

// With too few descriptors left for a window's web view, the window is refused before anything
// is built; it opens once they are back.
TEST_P(Threads, AWindowWithTooFewDescriptorsLeftIsRefusedAndLeavesNothing) {
    auto label = label_for("short");
    platform::WindowConfig config;
    config.label = label;
    config.title = label;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    auto left = platform::free_descriptors();
    ASSERT_TRUE(left);
    // Half the reserve stays free: short for any window, and room for the desktop's own threads.
    rlimit tight = saved;
    tight.rlim_cur = saved.rlim_cur - *left + platform::kWindowDescriptorReserve / 2;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto refused = run_from(GetParam(), [&] { return app().create_window(config, kFocusProbe); });
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), platform::kDescriptorsShortText);
    EXPECT_FALSE(app().get_window(label));
    EXPECT_FALSE(world().harness->holds_window(label)) << "the refused window was built";
    auto again = run_from(GetParam(), [&] { return app().create_window(config, kFocusProbe); });
    ASSERT_TRUE(again) << again.error();
    (void)(*again)->destroy();
}

INSTANTIATE_TEST_SUITE_P(Table, Threads, ::testing::Values(From::loop, From::other),
                         [](const auto& info) { return info.param == From::loop ? "FromLoop" : "FromOther"; });

// ---- a page process that ends ----

// Reported once, and the window stays; nothing loads in it until the application asks, and then
// its page loads as at first. A window the application destroys ends its page process itself,
// which is no ending to report.
TEST_F(Desktop, AnEndedPageProcessIsReportedOnceAndTheWindowLoadsItsPageWhenAsked) {
    auto window = open(label_for("ends"), true);
    ASSERT_TRUE(window);
    const auto& label = window->label();
    auto started = recorded(world().loads_started, label);
    auto reason = world().harness->end_page_process(label);
    ASSERT_TRUE(eventually([&] { return recorded(world().page_endings, label) == 1; }));
    EXPECT_EQ(recorded(world().end_reasons, label), reason);
    EXPECT_TRUE(app().get_window(label));
    EXPECT_TRUE(window->is_visible().value_or(false));
    ASSERT_TRUE(drained());
    EXPECT_EQ(recorded(world().loads_started, label), started) << "a page loaded by itself";

    ASSERT_EQ(read_error(window->reload()), "ok");
    EXPECT_TRUE(eventually([&] { return recorded(world().loads_started, label) == started + 1 && loaded(label); }));
    EXPECT_EQ(recorded(world().page_endings, label), 1);

    ASSERT_TRUE(window->destroy());
    ASSERT_TRUE(drained());
    EXPECT_EQ(recorded(world().page_endings, label), 1) << "the application's own destroy was reported as an ending";
    EXPECT_EQ(read_error(window->reload()), "window destroyed");
    EXPECT_EQ(read_error(window->show_stopped_page({"t", "m", "b"})), "window destroyed");
}

// ---- a create_window whose caller gave up ----

TEST_F(Desktop, ACreateThatTimedOutLeavesNoWindowBehind) {
    auto label = label_for("late");
    std::atomic<bool> stalled = false;
    std::atomic<bool> gave_up = false;
    // The loop is busy until the call has given up, however long the caller took to make it.
    app().post([&] {
        stalled = true;
        for (auto end = std::chrono::steady_clock::now() + kWait; !gave_up && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(1ms);
    });
    std::promise<platform::Result<WindowPtr>> answer;
    auto answered = answer.get_future();
    std::thread caller([&] {
        while (!stalled) std::this_thread::sleep_for(1ms);
        platform::WindowConfig config;
        config.label = label;
        config.title = label;
        auto created = app().create_window(config, "");
        gave_up = true;
        answer.set_value(std::move(created));
    });
    ASSERT_TRUE(eventually([&] { return answered.wait_for(0s) == std::future_status::ready; }));
    caller.join();
    auto created = answered.get();
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "the desktop's event loop did not answer in time");
    // Everything the loop still had queued has run.
    std::atomic<bool> drained = false;
    app().post([&] { drained = true; });
    ASSERT_TRUE(eventually([&] { return drained.load(); }));
    EXPECT_FALSE(app().get_window(label));
    EXPECT_FALSE(world().harness->holds_window(label)) << "a window the application never registered was left";
    platform::WindowConfig config;
    config.label = label;
    auto again = app().create_window(config, "");
    EXPECT_TRUE(again) << (again ? "" : again.error());
    if (again) (void)(*again)->destroy();
}

} // namespace

void install(std::unique_ptr<Harness> harness) {
    auto& w = world();
    w.harness = std::move(harness);
    std::vector<std::string> args = {"contract-test"};
    platform::AppBuilder builder(w.harness->make_backend(kCallLimit), args);
    builder
        .invoke_handler([](App&, platform::CommandRequest& request) {
            if (request.name != "page_focus") return false;
            auto& json = std::get<platform::Json>(request.payload);
            {
                std::lock_guard lock(world().mutex);
                world().page_focus[request.window_label].push_back(json.value("focused", false));
            }
            request.responder.resolve(nullptr);
            return true;
        })
        .on_page_load([](App&, const WindowPtr& window, const platform::PageLoadEvent& event) {
            std::lock_guard lock(world().mutex);
            if (event.stage == platform::PageLoadStage::started) {
                ++world().loads_started[window->label()];
                world().loaded[window->label()] = false;
            } else {
                world().loaded[window->label()] = true;
            }
        })
        .on_window_event([](App&, const WindowPtr& window, platform::WindowEvent& event) {
            if (event.kind() == platform::WindowEvent::Kind::page_process_ended) {
                std::lock_guard lock(world().mutex);
                ++world().page_endings[window->label()];
                world().end_reasons[window->label()] = event.end_reason();
            }
            if (event.kind() == platform::WindowEvent::Kind::close_requested && window->label().starts_with("keep-"))
                event.prevent_close();
        });
    platform::Context context;
    context.config.product_name = "Contract";
    context.config.version = "0.0.1";
    context.config.identifier = "org.nalvo.contract";
    context.assets = std::make_shared<FixedPage>();
    std::ifstream api(CONTRACT_PAGE_API);
    std::stringstream text;
    text << api.rdbuf();
    context.page_api_scripts = {text.str()};
    auto app = builder.build(std::move(context));
    if (!app) throw std::runtime_error(app.error());
    w.app = std::move(*app);
    if (!w.app->start(nullptr)) throw std::runtime_error("the application did not start");
}

void uninstall() {
    world().app.reset();
    world().harness.reset();
}

} // namespace contract
