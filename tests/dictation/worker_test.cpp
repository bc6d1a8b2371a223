// The speech request worker through the request channel, on the headless shell with the
// file-fed microphone and a synthetic model.
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <platform/audio/file_capture.hpp>

#include "dictation/dictation_fixtures.hpp"
#include "lib/run_events.hpp"
#include "native_bridge/native_bridge.hpp"
#include "native_bridge/testing.hpp"
#include "support/period_gate.hpp"
#include "support/shell_fixture.hpp"
#include "windows_speech/recordings.hpp"
#include "windows_speech/wav_writer.hpp"
#include "windows_speech/worker.hpp"

namespace ws = nalvo::windows_speech;
namespace pa = platform::audio;
using namespace std::chrono_literals;
using platform::Json;

namespace {

// A microphone that hears one utterance, then nothing until the recording is stopped.
pa::FileCaptureScript speech_then_silence() {
    // At 16 kHz, 0.5 s of tone and 1.0 s of silence make 24000 frames, fed in buffers of 1600
    // frames (0.1 s each). stays_open keeps the device open after the samples run out.
    pa::FileCaptureScript s;
    s.format = {platform::SampleType::f32, 1, 16'000, "f32"};
    std::vector<float> samples;
    dictation_test::append_tone(samples, 0.5);
    dictation_test::append_silence(samples, 1.0);
    s.samples = samples;
    s.frames_per_buffer = 1'600;
    s.stays_open = true;
    return dictation_test::unpaced(s);
}

// Fixture for the speech worker on a headless shell. Requests go in through the native_request
// command, and their events are read back per channel from what the desktop recorded.
class SpeechWorker : public ::testing::Test {
protected:
    // Clears the native request and speech job state left by earlier tests, then either runs the
    // shell's own setup or just creates the two windows the tests address.
    void SetUp() override {
        nalvo::testing::reset_native_state();
        ws::testing::reset_speech_jobs();
        shell_ = std::make_unique<nalvo::testing::ShellFixture>();
        desktop_ = &shell_->desktop();
        app_ = &shell_->app();
        ws::install_speech_worker();
        // run_setup_ is set only by SpeechWorkerInShell's constructor, which runs before SetUp.
        if (run_setup_) {
            // The shell's own setup makes the windows and installs the run-event handler.
            ASSERT_TRUE(shell_->start());
        } else {
            for (const char* label : {"main", "quick-nalvo"}) {
                platform::WindowConfig config;
                config.label = label;
                ASSERT_TRUE(app_->create_window(config, ""));
            }
        }
        const auto model = dictation_test::model_file("hello.bin");
        std::filesystem::create_directories(app_->paths().resources / "speech");
        std::filesystem::copy_file(model, app_->paths().resources / "speech" / "hello.bin");
        settings_ = std::make_shared<ws::SpeechWorkerSettings>();
        settings_->model_spec = dictation_test::spec_of(model);
        // The worker's idle wait ignores the duration it is given and returns only when the test
        // lets the gate pass.
        settings_->idle_wait = [this](std::chrono::milliseconds) { idle_.wait(); };
        settings_->inference_threads = 1;
        app_->manage(settings_);
        use_microphone(speech_then_silence());
        // The observer sees each message as it is sent. For a result or error it notes whether the
        // job flag was still set. For a held channel's progress it blocks the sending thread until
        // release or 10 s.
        desktop_->set_channel_observer([this](const platform::headless::ChannelMessage& m) {
            const auto event = m.message.value("event", "");
            if (event == "result" || event == "error") {
                std::lock_guard lock(ends_mutex_);
                // Recorded under ends_mutex_ so active_at_end can wait on the same map.
                active_at_end_[m.channel] = ws::speech_job_active().load();
                ended_.notify_all();
            }
            if (event == "progress" && hold_progress_ == m.channel) {
                std::unique_lock lock(ends_mutex_);
                // The wait gives up ends_mutex_ while blocked, so release_progress and
                // active_at_end can still take it.
                progress_released_.wait_for(lock, 10s, [this] { return hold_progress_ == 0; });
            }
        });
    }

    // Whether the job flag was still set when the channel's terminal message went out. The page
    // may see the message before its sender has been observed: wait for that.
    std::optional<bool> active_at_end(std::uint64_t channel) {
        // Waits up to 30 s; std::nullopt means the channel never sent a result or error.
        std::unique_lock lock(ends_mutex_);
        ended_.wait_for(lock, 30s, [&] { return active_at_end_.contains(channel); });
        auto found = active_at_end_.find(channel);
        return found == active_at_end_.end() ? std::nullopt : std::optional<bool>(found->second);
    }
    // The next "progress" on that channel blocks its sender until release_progress().
    void hold_progress(std::uint64_t channel) { hold_progress_ = channel; }
    void release_progress() {
        {
            std::lock_guard lock(ends_mutex_);
            hold_progress_ = 0;
        }
        progress_released_.notify_all();
    }

    // A recording of this window's own, with the given samples (16 kHz mono).
    std::filesystem::path own_recording(const std::string& id, const std::vector<float>& samples) {
        // With no device, the start ends at once with no_microphone but still records this window
        // as owner of the id. The WAV is then written where the worker looks for a recording of
        // that handle.
        use_microphone([] {
            pa::FileCaptureScript s;
            s.no_device = true;
            return s;
        }());
        finished(request(id, "speech.start", {{"lang", "en"}}));
        const auto path = app_->paths().local_data / "speech-recordings" / (id + ".wav");
        auto wav = ws::WavWriter::create(path.string());
        EXPECT_TRUE(wav);
        for (float x : samples) EXPECT_TRUE((*wav)->write(ws::pcm16_sample(x)));
        EXPECT_TRUE((*wav)->finalize());
        return path;
    }

    void TearDown() override {
        // Order matters. A blocked progress sender is freed, observation stops, pending speech
        // requests are cancelled and allowed to settle, and the idle gate opens so every watchdog
        // waiting in idle_wait can finish. Only then are the shell and the worker removed.
        release_progress();
        desktop_->set_channel_observer(nullptr);
        for (const auto& id : nalvo::pending_speech_request_ids()) nalvo::cancel_native_request(id);
        EXPECT_TRUE(settle());
        idle_.open();
        EXPECT_TRUE(ws::testing::wait_for_watchdogs(10s));
        shell_.reset();
        nalvo::set_speech_worker(nullptr);
    }

    void use_microphone(pa::FileCaptureScript script) {
        microphone_ = std::make_shared<pa::FileCaptureHost>(std::move(script));
        // The application keeps the first host it is given; tests swap what that host feeds.
        if (!host_) {
            host_ = std::make_shared<SwitchableHost>();
            app_->manage<platform::AudioCaptureHost>(host_);
        }
        host_->current = microphone_;
    }

    std::uint64_t request(const std::string& id, const std::string& method, Json args = Json::object(),
                          const std::string& label = "main") {
        // Channels are numbered from 1, so 0 never names a real channel and means "nothing held"
        // in hold_progress_.
        const auto channel = next_channel_++;
        Json payload = {
            {"id", id}, {"method", method}, {"args", std::move(args)}, {"reply", {{"__nalvoChannel", channel}}}};
        last_answer_ = desktop_->invoke(label, "native_request", std::move(payload));
        return channel;
    }

    std::vector<Json> messages(std::uint64_t channel) const {
        std::vector<Json> found;
        for (const auto& message : desktop_->channel_messages())
            if (message.channel == channel) found.push_back(message.message);
        return found;
    }

    // Waits until the channel's request has ended, and answers its messages.
    std::vector<Json> finished(std::uint64_t channel, std::chrono::milliseconds limit = 30s) {
        // The pump's own success is not checked: after the limit the caller gets whatever arrived,
        // and its assertions show what is missing.
        desktop_->pump_until(
            [&] {
                auto all = messages(channel);
                return !all.empty() && (all.back()["event"] == "result" || all.back()["event"] == "error");
            },
            limit);
        return messages(channel);
    }

    bool settle() {
        // True once no native request is pending and the job flag is clear, within 10 s.
        return desktop_->pump_until(
            [] { return !nalvo::has_pending_native_requests() && !ws::speech_job_active().load(); }, 10s);
    }

    static std::vector<std::string> events_of(const std::vector<Json>& all) {
        std::vector<std::string> names;
        for (const auto& m : all) names.push_back(m["event"].get<std::string>());
        return names;
    }

    // Forwards to whichever file host use_microphone set last, so the one managed host can serve
    // several scripts in a test.
    struct SwitchableHost final : platform::AudioCaptureHost {
        std::shared_ptr<pa::FileCaptureHost> current;
        std::shared_ptr<platform::CaptureDevice> default_input_device() override {
            return current->default_input_device();
        }
    };

    std::unique_ptr<nalvo::testing::ShellFixture> shell_;
    platform::headless::HeadlessDesktop* desktop_ = nullptr;
    platform::App* app_ = nullptr;
    // The model's idle period, ended by the test: whether the model is still loaded never depends
    // on how long a busy machine took between two steps.
    nalvo::testing::PeriodGate idle_;
    std::shared_ptr<ws::SpeechWorkerSettings> settings_;
    std::shared_ptr<SwitchableHost> host_;
    std::shared_ptr<pa::FileCaptureHost> microphone_;
    platform::CommandAnswer last_answer_;
    std::uint64_t next_channel_ = 1;
    bool run_setup_ = false;
    std::mutex ends_mutex_;
    std::condition_variable progress_released_;
    std::condition_variable ended_;
    std::map<std::uint64_t, bool> active_at_end_;
    // Atomic because the observer reads it on the sending thread while the test thread sets it.
    std::atomic<std::uint64_t> hold_progress_{0};
};

// Runs the shell's own setup in SetUp, so the run-event handler and the shell's windows are in
// place.
class SpeechWorkerInShell : public SpeechWorker {
protected:
    SpeechWorkerInShell() { run_setup_ = true; }
};

// The value of an "error" event: its code and the user-facing message.
Json error_value(const std::string& code, const std::string& message) { return {{"code", code}, {"message", message}}; }

} // namespace

// Some codes share a message: both microphone codes, both format codes, and unsupported with
// duration_limit_recording_retained.
TEST(SpeechErrorMessage, Table) {
    const std::pair<const char*, const char*> rows[] = {
        {"busy", "Speech is finishing another recording. Try again when it finishes."},
        {"cancelled", "Speech cancelled."},
        {"no_microphone", "No microphone is available. Connect a microphone and try again."},
        {"microphone_unavailable", "No microphone is available. Connect a microphone and try again."},
        {"repair_required", "Speech resources need repair. Reinstall Nalvo using the complete offline installer."},
        {"permission_denied",
         "Nalvo could not use the microphone. If Windows is blocking it, open Settings \u2192 Privacy & security \u2192 "
         "Microphone, turn on Microphone access and Let desktop apps access your microphone, then try again."},
        {"unsupported_codec",
         "This audio format cannot be transcribed locally. Keep the original, or choose a WAV, MP3, "
         "FLAC or AAC recording."},
        {"unsupported_format",
         "This audio format cannot be transcribed locally. Keep the original, or choose a WAV, "
         "MP3, FLAC or AAC recording."},
        {"unsupported_language", "The selected speech language is unsupported."},
        {"recording_storage_failed", "Nalvo could not save the recording. Free storage and try again."},
        {"unsupported", "Local speech could not finish. Keep the recording and retry locally."},
        {"duration_limit_recording_retained", "Local speech could not finish. Keep the recording and retry locally."},
    };
    for (const auto& [code, message] : rows) EXPECT_EQ(ws::speech_error_message(code), message) << code;
}

// Without a language the status is unavailable, with an empty requested locale and no resolved
// one. en-US resolves to en, and the model id joins the file name and its digest with @.
TEST_F(SpeechWorker, StatusWithAndWithoutLanguage) {
    auto bare = finished(request("st-1", "speech.status"));
    ASSERT_EQ(bare.size(), 1u);
    const auto& none = bare[0]["value"];
    EXPECT_EQ(none["state"], "unavailable");
    EXPECT_EQ(none["requestedLocale"], "");
    EXPECT_TRUE(none["resolvedLocale"].is_null());

    auto english = finished(request("st-2", "speech.status", {{"lang", "en-US"}}));
    ASSERT_EQ(english.size(), 1u);
    const auto& status = english[0]["value"];
    EXPECT_EQ(status["state"], "available");
    EXPECT_EQ(status["engine"], "windows-whisper-cpu");
    EXPECT_EQ(status["setupOwner"], "bundled");
    EXPECT_EQ(status["bytes"], settings_->model_spec->size);
    EXPECT_EQ(status["requestedLocale"], "en-US");
    EXPECT_EQ(status["resolvedLocale"], "en");
    ASSERT_EQ(status["supportedLocales"].size(), 99u);
    EXPECT_EQ(status["supportedLocales"][0], "en");
    EXPECT_EQ(status["live"], true);
    EXPECT_EQ(status["recordedAudio"], true);
    EXPECT_EQ(status["modelId"], "hello.bin@" + settings_->model_spec->sha256_hex);
    EXPECT_EQ(status["runtimeVersion"], speech::speech_runtime_version());
}

TEST_F(SpeechWorker, DictationFromStartToTranscription) {
    // Stop is sent only after three messages, so the partial transcript has gone out and the
    // result must come after it.
    const auto start = request("dict-1", "speech.start", {{"lang", "en"}});
    ASSERT_TRUE(desktop_->pump_until([&] { return messages(start).size() >= 3; }, 30s));
    const auto stop = request("stop-1", "speech.stop", {{"sessionId", "dict-1"}});
    auto all = finished(start);
    auto names = events_of(all);
    ASSERT_EQ(names, (std::vector<std::string>{"progress", "ready", "partial", "result"}));
    EXPECT_EQ(all[0]["value"], (Json{{"phase", "loading-model"}}));
    EXPECT_EQ(all[1]["value"], (Json{{"recordingHandle", "dict-1"}}));
    EXPECT_EQ(all[2]["value"], (Json{{"text", "Hello world."}}));
    EXPECT_EQ(all[3]["value"], (Json{{"text", "Hello world."}, {"recordingHandle", "dict-1"}}));
    EXPECT_EQ(active_at_end(start), true) << "a result goes out before the job is given back";
    EXPECT_EQ(messages(stop).size(), 1u);
    ASSERT_TRUE(settle());

    // The recording is kept under the dictation's id, and its size must exceed the 44-byte WAV
    // header, so audio was written into it.
    auto info = finished(request("info-1", "speech.recordingInfo", {{"recordingHandle", "dict-1"}}));
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0]["value"]["mimeType"], "audio/wav");
    EXPECT_GT(info[0]["value"]["bytes"].get<std::uint64_t>(), 44u);

    // The model is still loaded: no "loading-model" this time.
    auto transcribed = finished(request("tr-1", "speech.transcribe", {{"lang", "en"}, {"recordingHandle", "dict-1"}}));
    names = events_of(transcribed);
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names.front(), "progress");
    EXPECT_TRUE(transcribed.front()["value"].contains("processedSeconds"));
    // A transcription's result gives the transcribe request's own id, tr-1, as the recording
    // handle, not the source recording's id.
    EXPECT_EQ(transcribed.back()["value"], (Json{{"text", "Hello world."}, {"recordingHandle", "tr-1"}}));
}

TEST_F(SpeechWorker, TranscriptionProgressIsTheAudioTimeAtEachUtteranceEnd) {
    // 0.2 s silence, 0.8 s tone, 1.0 s silence: the utterance ends 600 ms after the tone, at
    // 1.6 s; the last report is the whole length, 2.0 s.
    std::vector<float> samples;
    dictation_test::append_silence(samples, 0.2);
    dictation_test::append_tone(samples, 0.8);
    dictation_test::append_silence(samples, 1.0);
    own_recording("two-seconds", samples);
    const auto channel = request("tr-p", "speech.transcribe", {{"lang", "en"}, {"recordingHandle", "two-seconds"}});
    auto all = finished(channel);
    EXPECT_EQ(events_of(all), (std::vector<std::string>{"progress", "progress", "result"}));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["value"], (Json{{"processedSeconds", 1.6}}));
    EXPECT_EQ(all[1]["value"], (Json{{"processedSeconds", 2.0}}));
    // Like a dictation, a transcription sends its result while it still holds the job.
    EXPECT_EQ(active_at_end(channel), true);
}

TEST_F(SpeechWorker, NativeCancelStopsARunningTranscription) {
    std::vector<float> samples;
    // Twenty rounds of 0.4 s tone and 0.7 s silence make 22 s of audio.
    for (int i = 0; i < 20; ++i) {
        dictation_test::append_tone(samples, 0.4);
        dictation_test::append_silence(samples, 0.7);
    }
    own_recording("long", samples);
    ASSERT_TRUE(settle());
    // The channel number is read before the request, so the hold is in place before the worker can
    // send its first progress.
    const auto channel = next_channel_;
    hold_progress(channel);  // the worker waits at its first progress report
    request("tr-long", "speech.transcribe", {{"lang", "en"}, {"recordingHandle", "long"}});
    ASSERT_TRUE(desktop_->pump_until([&] { return !messages(channel).empty(); }, 30s));
    // The worker is blocked in its first progress report when this cancel arrives.
    const auto cancel = desktop_->invoke("main", "native_cancel", Json{{"id", "tr-long"}});
    EXPECT_FALSE(nalvo::testing::is_error(cancel)) << nalvo::testing::error_text(cancel);
    release_progress();
    auto all = finished(channel);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back()["value"], error_value("cancelled", "Speech cancelled."));
    EXPECT_EQ(active_at_end(channel), false) << "an error goes out after the job is given back";
    // Stopped at its next check: far from the 22 s of audio.
    const auto progress = std::count_if(all.begin(), all.end(), [](const Json& m) { return m["event"] == "progress"; });
    EXPECT_LT(progress, 5);
}

TEST_F(SpeechWorker, NativeCancelEndsALiveRecording) {
    const auto channel = request("live-c", "speech.start", {{"lang", "en"}});
    // Two messages, loading progress then ready, mean the live recording is running.
    ASSERT_TRUE(desktop_->pump_until([&] { return messages(channel).size() >= 2; }, 30s)) << "not recording";
    const auto cancel = desktop_->invoke("main", "native_cancel", Json{{"id", "live-c"}});
    EXPECT_FALSE(nalvo::testing::is_error(cancel)) << nalvo::testing::error_text(cancel);
    auto all = finished(channel);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back()["value"], error_value("cancelled", "Speech cancelled.")) << all.back().dump();
    // As with every error, the job is released before the error is sent.
    EXPECT_EQ(active_at_end(channel), false);
}

TEST_F(SpeechWorker, SessionEventsReachThePage) {
    // A replacement worker emits raw session events. The page must see ready carry the request id
    // as recording handle, with its text dropped, and partial carry its text. overload and any
    // unknown event must each become a progress asking for a retained local retry.
    nalvo::set_speech_worker([](platform::App&, std::string id, std::string, Json, nalvo::SpeechFlagsPtr flags) {
        ws::emit_session_event(id, "ready", "ignored");
        ws::emit_session_event(id, "partial", "Hel");
        ws::emit_session_event(id, "overload", "");
        ws::emit_session_event(id, "anything-else", "x");
        nalvo::send_native_event(id, "result", nullptr);
        nalvo::remove_speech_flags(id, flags);
    });
    auto all = finished(request("sess-1", "speech.start", {{"lang", "en"}}));
    // The real worker is put back once the replacement's run has finished.
    ws::install_speech_worker();
    const Json retry = {{"phase", "recording-retained-local-retry-required"}};
    const std::pair<const char*, Json> expected[] = {
        {"ready", {{"recordingHandle", "sess-1"}}},
        {"partial", {{"text", "Hel"}}},
        {"progress", retry},
        {"progress", retry},
        {"result", nullptr},
    };
    ASSERT_EQ(all.size(), std::size(expected));
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i]["event"], expected[i].first) << i;
        EXPECT_EQ(all[i]["value"], expected[i].second) << i;
    }
}

TEST_F(SpeechWorker, JobTable) {
    // A recording without a microphone still records its owner, so the recording methods pass
    // the channel's owner check and reach the worker.
    use_microphone([] {
        pa::FileCaptureScript s;
        s.no_device = true;
        return s;
    }());
    // The failed start leaves own-1 owned by this window, for the recording rows below.
    auto owned = finished(request("own-1", "speech.start", {{"lang", "en"}}));
    EXPECT_EQ(owned.back()["value"],
              error_value("no_microphone", "No microphone is available. Connect a microphone and try again."));
    const std::string unsupported = "Local speech could not finish. Keep the recording and retry locally.";
    struct Row {
        const char* method;
        Json args;
        Json expected;
    };
    // Each row must end in an error with the job flag already clear. Settling between rows stops
    // one row's job from making the next one busy.
    const Row rows[] = {
        {"speech.recording", {{"lang", "en"}, {"recordingHandle", "own-1"}}, error_value("unsupported", unsupported)},
        {"speech.recordingChunk", {{"lang", "en"}, {"sessionId", "own-1"}}, error_value("unsupported", unsupported)},
        {"speech.cancelDownload", {{"lang", "en"}}, error_value("unsupported", unsupported)},
        {"speech.cancelDownload", Json::object(),
         error_value("unsupported_language", "The selected speech language is unsupported.")},
        {"speech.start",
         {{"lang", "xx"}},
         error_value("unsupported_language", "The selected speech language is unsupported.")},
        {"speech.transcribe", {{"lang", "en"}}, error_value("invalid_recording", unsupported)},
        {"speech.download", Json::object(),
         error_value("repair_required",
                     "Speech resources need repair. Reinstall Nalvo using the complete offline installer.")},
    };
    int n = 0;
    for (const auto& row : rows) {
        const auto channel = request("job-" + std::to_string(n++), row.method, row.args);
        auto all = finished(channel);
        ASSERT_FALSE(all.empty()) << row.method;
        EXPECT_EQ(all.back()["event"], "error") << row.method;
        EXPECT_EQ(active_at_end(channel), false) << row.method;
        EXPECT_EQ(all.back()["value"], row.expected) << row.method << " " << row.args.dump();
        ASSERT_TRUE(settle());
    }
}

TEST_F(SpeechWorker, BusyWhileARecordingRuns) {
    const auto first = request("rec-a", "speech.start", {{"lang", "en"}});
    // Two events mean rec-a is recording and holds the job.
    ASSERT_TRUE(desktop_->pump_until([&] { return events_of(messages(first)).size() >= 2; }, 30s));
    const std::string busy = "Speech is finishing another recording. Try again when it finishes.";
    for (const char* method : {"speech.start", "speech.unload", "speech.cancelDownload"}) {
        // method + 7 skips the 7 characters of "speech.", giving ids such as busy-start. These
        // requests come from the second window, quick-nalvo.
        auto all = finished(request(std::string("busy-") + (method + 7), method, {{"lang", "en"}}, "quick-nalvo"));
        EXPECT_EQ(all.back()["value"], error_value("busy", busy)) << method;
    }
    // The first recording goes on and ends normally.
    request("stop-a", "speech.stop", {{"sessionId", "rec-a"}});
    auto all = finished(first);
    EXPECT_EQ(all.back()["event"], "result");
}

TEST_F(SpeechWorker, CapacityRefusesWithoutTakingTheJob) {
    const auto folder = app_->paths().local_data / "speech-recordings";
    std::filesystem::create_directories(folder);
    { std::ofstream(folder / "big.wav"); }
    // One file of exactly kRecordingsCapacity bytes fills the recordings folder, so the start is
    // refused with a single error event.
    std::filesystem::resize_file(folder / "big.wav", nalvo::kRecordingsCapacity);
    auto all = finished(request("cap-1", "speech.start", {{"lang", "en"}}));
    EXPECT_EQ(all.back()["value"]["code"], "recording_capacity_save_or_remove_retained_audio");
    EXPECT_EQ(events_of(all), std::vector<std::string>{"error"});
    // A status request after the refusal must leave the job generation unchanged.
    const auto generation = ws::speech_job_generation().load();
    std::filesystem::remove(folder / "big.wav");
    finished(request("cap-2", "speech.status"));
    EXPECT_EQ(ws::speech_job_generation().load(), generation);
}

TEST_F(SpeechWorker, RecordingInfoSizes) {
    // The failed start records sized as this window's recording; each row then rewrites its file
    // to that row's size.
    use_microphone([] {
        pa::FileCaptureScript s;
        s.no_device = true;
        return s;
    }());
    finished(request("sized", "speech.start", {{"lang", "en"}}));
    const auto file = app_->paths().local_data / "speech-recordings" / "sized.wav";
    struct Row {
        std::uintmax_t size;
        const char* code;
    };
    // Zero bytes and one byte past kMaxRecordingInfoBytes are refused as capacity; exactly
    // kMaxRecordingInfoBytes is reported with its size.
    const Row rows[] = {
        {0, "capacity"}, {ws::kMaxRecordingInfoBytes, nullptr}, {ws::kMaxRecordingInfoBytes + 1, "capacity"}};
    int n = 0;
    for (const auto& row : rows) {
        {
            // Truncating first and resizing after leaves exactly the row's size, whatever the
            // previous row left.
            std::ofstream(file, std::ios::trunc);
        }
        std::filesystem::resize_file(file, row.size);
        auto all = finished(request("ri-" + std::to_string(n++), "speech.recordingInfo", {{"sessionId", "sized"}}));
        if (row.code) EXPECT_EQ(all.back()["value"]["code"], row.code) << row.size;
        else EXPECT_EQ(all.back()["value"], (Json{{"bytes", row.size}, {"mimeType", "audio/wav"}}));
    }
    std::filesystem::remove(file);
    // With the file gone, the same session reports recording_unavailable.
    auto missing = finished(request("ri-missing", "speech.recordingInfo", {{"sessionId", "sized"}}));
    EXPECT_EQ(missing.back()["value"]["code"], "recording_unavailable");
}

TEST_F(SpeechWorker, OpenRecordingsUsesTheOpener) {
    // The headless desktop logs each opener call, so the open of the recordings folder is found in
    // the log. A forced failure of that operation turns into recording_unavailable.
    auto all = finished(request("open-1", "speech.openRecordings"));
    EXPECT_EQ(all.back()["event"], "result");
    const auto folder = (app_->paths().local_data / "speech-recordings").string();
    const auto log = desktop_->log();
    EXPECT_NE(std::find(log.begin(), log.end(), "opener:open_path:" + folder), log.end());
    desktop_->fail_operation("opener:open_path", "no file manager");
    all = finished(request("open-2", "speech.openRecordings"));
    EXPECT_EQ(all.back()["value"]["code"], "recording_unavailable");
}

TEST_F(SpeechWorker, IdleUnloadAfterTheLastJobOnly) {
    // Runs a short dictation to its result and answers whether it began by loading the model.
    auto ends_with_loading = [&](const std::string& id) {
        const auto channel = request(id, "speech.start", {{"lang", "en"}});
        EXPECT_TRUE(desktop_->pump_until([&] { return messages(channel).size() >= 2; }, 30s));
        request("stop-" + id, "speech.stop", {{"sessionId", id}});
        auto all = finished(channel);
        EXPECT_EQ(all.back()["event"], "result") << id;
        EXPECT_TRUE(settle());
        return all.front()["value"] == Json{{"phase", "loading-model"}};
    };
    EXPECT_TRUE(ends_with_loading("idle-1"));
    // Within the idle period the model stays.
    EXPECT_FALSE(ends_with_loading("idle-2"));
    // After it, the watchdog of the latest job end has unloaded it.
    ASSERT_TRUE(idle_.pass(2));
    ASSERT_TRUE(ws::testing::wait_for_watchdogs(30s));
    EXPECT_TRUE(ends_with_loading("idle-3"));

    // A job that runs across the watchdog's moment keeps its model.
    const auto long_job = request("idle-4", "speech.start", {{"lang", "en"}});
    ASSERT_TRUE(desktop_->pump_until([&] { return messages(long_job).size() >= 2; }, 30s));
    ASSERT_TRUE(idle_.pass(3));
    ASSERT_TRUE(ws::testing::wait_for_watchdogs(30s));
    // A job was running when the watchdogs ran, so the shared engine must still hold its context.
    EXPECT_TRUE((*speech::shared_speech_engine()->lock())->context != nullptr);
    request("stop-idle-4", "speech.stop", {{"sessionId", "idle-4"}});
    EXPECT_EQ(finished(long_job).back()["event"], "result");
}

TEST_F(SpeechWorker, UnloadDropsTheModelWhileIdle) {
    const auto channel = request("u-1", "speech.start", {{"lang", "en"}});
    ASSERT_TRUE(desktop_->pump_until([&] { return messages(channel).size() >= 2; }, 30s));
    request("stop-u-1", "speech.stop", {{"sessionId", "u-1"}});
    finished(channel);
    ASSERT_TRUE(settle());
    // After a finished dictation, speech.unload must succeed and leave the shared engine without a
    // context.
    EXPECT_EQ(finished(request("u-2", "speech.unload")).back()["event"], "result");
    EXPECT_TRUE((*speech::shared_speech_engine()->lock())->context == nullptr);
}

// A worker that ends after its identifier was reused removes only its own flags.
TEST_F(SpeechWorker, FinishedRequestKeepsTheFlagsOfAReusedIdentifier) {
    // Static so the capture-less worker lambda can read it; reset because it outlives each test.
    static std::atomic<bool> release{false};
    release = false;
    nalvo::set_speech_worker([](platform::App&, std::string id, std::string, Json, nalvo::SpeechFlagsPtr flags) {
        while (!release.load()) std::this_thread::sleep_for(2ms);
        nalvo::send_native_event(id, "result", nullptr);
        nalvo::remove_speech_flags(id, flags);
    });
    request("same", "speech.transcribe", {{"lang", "en"}});
    // The blocked worker keeps "same" registered, so these flags belong to the newer request.
    auto newer = nalvo::speech_flags("same");
    ASSERT_TRUE(newer);
    // The older request's worker, ending now with flags of its own.
    ws::run_speech_request(*app_, "same", "speech.transcribe", Json::object(), std::make_shared<nalvo::SpeechFlags>());
    EXPECT_EQ(nalvo::speech_flags("same"), newer);
    release = true;
    // Once released, the newer worker removes its own flags, which empties the entry.
    EXPECT_TRUE(desktop_->pump_until([] { return nalvo::speech_flags("same") == nullptr; }, 10s));
    ws::install_speech_worker();
}

TEST_F(SpeechWorkerInShell, ExitDuringDictationWaitsForIt) {
    // Nothing to recognize: the recording ends as soon as it sees the cancellation, rather than
    // after an inference that a busy machine may stretch past the exit's five seconds.
    use_microphone([] {
        pa::FileCaptureScript s;
        s.format = {platform::SampleType::f32, 1, 16'000, "f32"};
        s.silence_frames_after = 16'000;
        s.frames_per_buffer = 1'600;
        s.stays_open = true;
        return dictation_test::unpaced(s);
    }());
    const auto channel = request("quit-1", "speech.start", {{"lang", "en"}});
    ASSERT_TRUE(desktop_->pump_until([&] { return messages(channel).size() >= 2; }, 30s));
    // Timing starts only once the recording is running; the exit must finish within 5 s with
    // status 0, and the dictation must end cancelled.
    const auto asked = std::chrono::steady_clock::now();
    app_->exit(0);
    ASSERT_TRUE(desktop_->pump_until([&] { return desktop_->exit_code().has_value(); }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_EQ(*desktop_->exit_code(), 0);
    auto all = messages(channel);
    EXPECT_EQ(all.back()["value"], error_value("cancelled", "Speech cancelled."));
}
