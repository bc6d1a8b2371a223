// Live dictation figures with the file-fed microphone paced in real time and a base-sized model:
// the time from the end of an utterance to its "partial", from "speech.stop" to the result, and
// the shortest spacing of utterances the recognizer keeps up with, at 1 and at 4 threads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <platform/audio/file_capture.hpp>
#include <speech_runtime/segmenter.hpp>

#include "dictation/dictation_fixtures.hpp"
#include "windows_speech/capture_session.hpp"

namespace ws = nalvo::windows_speech;
namespace pa = platform::audio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr double kTone = 1.0;  // seconds of speech per utterance

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5))];
}

struct Run {
    std::vector<double> partial_latency_ms;  // utterance closed -> its partial
    double stop_to_result_ms = 0;
    bool overload = false;
};

// utterances of kTone seconds each `spacing` seconds apart, then an unfinished one that the stop
// cuts off.
Run run_session(const std::shared_ptr<speech::SpeechEngine>& engine, int utterances, double spacing) {
    std::vector<float> samples;
    std::vector<std::uint64_t> closes;  // frame at which the segmenter closes each utterance
    for (int i = 0; i < utterances; ++i) {
        dictation_test::append_tone(samples, kTone);
        closes.push_back(samples.size() + speech::kEndSilenceSamples);
        dictation_test::append_silence(samples, spacing - kTone);
    }
    dictation_test::append_tone(samples, 0.5);
    pa::FileCaptureScript script;
    script.format = {platform::SampleType::f32, 1, 16'000, "f32"};
    script.samples = samples;
    script.frames_per_buffer = 160;  // 10 ms, as a capture period
    script.speed = 1;
    pa::FileCaptureHost host(script);

    std::mutex mutex;
    std::vector<Clock::time_point> partials;
    std::atomic<bool> cancel{false}, stop{false}, overload{false};
    ws::CaptureSessionRequest request;
    request.capture = &host;
    request.wav_path = std::filesystem::temp_directory_path() / "nalvo-dictation-bench.wav";
    request.locale = "en";
    request.engine = engine;
    request.cancel = &cancel;
    request.stop = &stop;
    request.sink = [&](std::string_view event, const std::string&) {
        std::lock_guard lock(mutex);
        if (event == "partial") partials.push_back(Clock::now());
        if (event == "overload") overload = true;
    };
    speech::Outcome<std::string> result = std::string();
    Clock::time_point ended;
    std::thread session([&] {
        result = ws::run_capture_session(request);
        ended = Clock::now();
    });
    host.wait_until_delivered(std::chrono::seconds(static_cast<int>(samples.size() / 16'000) + 30));
    const auto stopped = Clock::now();
    stop = true;
    session.join();

    Run run;
    run.overload = overload.load();
    run.stop_to_result_ms = ms(ended - stopped);
    // Interim partials are not counted: the first partial after each close is its utterance's.
    std::size_t next = 0;
    for (const auto frame : closes) {
        const auto closed = host.delivery_time(frame);
        if (!closed) break;
        while (next < partials.size() && partials[next] < *closed) ++next;
        if (next == partials.size()) break;
        run.partial_latency_ms.push_back(ms(partials[next] - *closed));
        ++next;
    }
    std::filesystem::remove(request.wav_path);
    return run;
}

double window_inference_ms(speech::SpeechEngine& engine) {
    std::vector<float> samples;
    dictation_test::append_silence(samples, 0.2);
    dictation_test::append_tone(samples, kTone);
    dictation_test::append_silence(samples, 0.6);
    std::vector<double> times;
    std::atomic<bool> never{false};
    for (int i = 0; i < 5; ++i) {
        auto slot = engine.lock();
        const auto begin = Clock::now();
        auto text = speech::transcribe_window(*(*slot)->context, (*slot)->threads, samples, "en", never);
        times.push_back(ms(Clock::now() - begin));
        if (!text) std::fprintf(stderr, "inference failed: %s\n", text.error().c_str());
    }
    return percentile(times, 0.5);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: dictation_bench BASE_MODEL\n");
        return 2;
    }
    const std::filesystem::path model = argv[1];
    auto loaded = speech::load_speech_model(model, dictation_test::spec_of(model));
    if (!loaded) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1], loaded.error().c_str());
        return 1;
    }
    for (const int threads : {1, 4}) {
        auto engine = std::make_shared<speech::SpeechEngine>();
        (*engine->lock())->context = loaded->context;
        (*engine->lock())->threads = threads;
        const double window = window_inference_ms(*engine);
        const auto steady = run_session(engine, 8, 3.0);
        std::printf(
            "threads=%d window_inference_ms=%.0f partial_after_utterance_ms median=%.0f p95=%.0f "
            "(goal <= %.0f) stop_to_result_ms=%.0f overload=%s\n",
            threads, window, percentile(steady.partial_latency_ms, 0.5), percentile(steady.partial_latency_ms, 0.95),
            1.2 * window, steady.stop_to_result_ms, steady.overload ? "yes" : "no");
        // Shortest spacing (utterance start to start) that runs 10 utterances without overload.
        double shortest = 0;
        for (const double spacing : {2.5, 2.0, 1.8, 1.7}) {
            if (run_session(engine, 10, spacing).overload) break;
            shortest = spacing;
        }
        std::printf("threads=%d shortest_spacing_without_overload_s=%.1f (1 s utterances; 0 = none of 2.5 s or less)\n",
                    threads, shortest);
        std::fflush(stdout);
    }
    return 0;
}
