// The status check runs once per process; concurrent first callers all get its one answer.
#include <thread>

#include <gtest/gtest.h>

#include "model_fixtures.hpp"

namespace {

using namespace speech_test;

TEST(CheckSpeechModelOnce, ComputedOnceEvenUnderConcurrentCallers) {
    ScratchDir dir;
    const auto path = dir.path() / "model.bin";
    const std::string bytes(100000, 'm');
    write_bytes(path, bytes);
    const speech::ModelSpec model_spec{"model.bin", bytes.size(), sha256_hex(path)};

    std::vector<std::thread> callers;
    std::atomic<int> present{0};
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            if (speech::check_speech_model_once(path, model_spec)) ++present;
        });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(present.load(), 8);

    // Damaged or gone, or another path altogether: the first answer stands until a restart.
    write_bytes(path, "damaged");
    EXPECT_TRUE(speech::check_speech_model_once(path, model_spec));
    std::filesystem::remove(path);
    EXPECT_TRUE(speech::check_speech_model_once(dir.path() / "elsewhere.bin", speech::production_model_spec()));
}

} // namespace
