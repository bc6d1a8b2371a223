/*
 * Runs one speech request on its thread: status, unload, download, the recordings folder and
 * recording info are answered directly, and every other method goes to run_job. run_job claims the
 * process-wide busy flag by compare-and-swap, bumps the job generation, loads the model into the
 * shared engine if it is missing, then runs a live capture session or a file transcription and
 * sends one result or one error. finish_speech_job clears the flag, bumps the generation again and
 * starts a detached watchdog. After the idle period the watchdog drops the model, but only if no
 * job started or ended meanwhile. Engine state is only touched under the engine's lock, and the
 * busy flag and generation are checked again once that lock is held.
 */
#include "windows_speech/worker.hpp"

#include <cmath>
#include <exception>
#include <system_error>
#include <thread>

#include <platform/audio_capture.hpp>
#include <speech_runtime/codes.hpp>

#include "windows_speech/capture_session.hpp"
#include "windows_speech/recordings.hpp"
#include "windows_speech/speech_module.hpp"

namespace nalvo::windows_speech {

using speech::Code;

namespace {

using platform::Json;
using speech::Outcome;

// Error replies carry this {code, message} object, with the message looked up from the code's
// text.
Json speech_error(std::string_view code) {
    Json value = Json::object();
    value["code"] = std::string(code);
    value["message"] = std::string(speech_error_message(code));
    return value;
}

void send_error(std::string_view id, std::string_view code) { send_native_event(id, "error", speech_error(code)); }
// Converts the Code to its text so both overloads send the same reply.
void send_error(std::string_view id, Code code) { send_error(id, code_text(code)); }

// An args value that is not an object, or a "lang" that is missing or not a string, gives an empty
// string; whether that is accepted is left to the language normalizers.
std::string language_arg(const Json& args) {
    if (args.is_object()) {
        auto found = args.find("lang");
        if (found != args.end() && found->is_string()) return found->get<std::string>();
    }
    return {};
}

// A missing key, a non-object args value or a non-string value (a number, say) all count as
// absent.
std::optional<std::string> string_member(const Json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto found = args.find(key);
    if (found == args.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// When the app manages no settings, a default-constructed set is used, so callers can always
// dereference the result.
std::shared_ptr<SpeechWorkerSettings> settings_of(platform::App& app) {
    auto settings = app.state<SpeechWorkerSettings>();
    return settings ? settings : std::make_shared<SpeechWorkerSettings>();
}

void answer_status(platform::App& app, const std::string& id, const Json& args) {
    const std::string requested = language_arg(args);
    const auto& model_spec = active_model_spec(app);
    // Without the speech module the installation needs repair, whatever the language.
    const auto* module = speech_module();
    Json status = Json::object();
    const auto resolved = module ? module->normalize_language(requested) : Outcome<std::string>();
    // No module means repair-required; a language that does not normalize means unavailable;
    // otherwise the model check decides between available and repair-required.
    if (!module) status["state"] = "repair-required";
    else if (!resolved) status["state"] = "unavailable";
    else
        status["state"] =
            module->check_model_once(active_model_path(app), model_spec) ? "available" : "repair-required";
    status["engine"] = std::string(kSpeechEngineName);
    status["setupOwner"] = "bundled";
    status["bytes"] = model_spec.size;
    status["requestedLocale"] = requested;
    // null when the module is missing or the language did not resolve.
    status["resolvedLocale"] = module && resolved ? Json(*resolved) : Json(nullptr);
    status["supportedLocales"] = module ? Json(module->supported_locales()) : Json::array();
    status["live"] = true;
    status["recordedAudio"] = true;
    // The file name and sha256 hex are joined with "@".
    status["modelId"] = model_spec.file_name + "@" + model_spec.sha256_hex;
    status["runtimeVersion"] = module ? module->runtime_version() : std::string();
    send_native_event(id, "result", std::move(status));
}

void answer_unload(const std::string& id) {
    // This is a quick refusal before taking the engine's lock; a job holding the flag keeps its
    // model.
    if (speech_job_active().load()) return send_error(id, Code::busy);
    auto engine = speech::shared_speech_engine();
    {
        auto slot = engine->lock();
        // An empty slot from lock() is reported as busy.
        if (!slot) return send_error(id, Code::busy);
        // Checked again under the lock: a job that took the flag meanwhile keeps its model.
        if (speech_job_active().load()) {
            slot.reset();
            return send_error(id, Code::busy);
        }
        (*slot)->context.reset();
    }
    // The inner scope has already given the engine back before the reply goes out.
    send_native_event(id, "result", nullptr);
}

void answer_open_recordings(platform::App& app, const std::string& id) {
    auto path = recording_path(app, "retained");
    if (!path) return send_error(id, path.error());
    // Only the folder holding the path is opened, and a path with no parent counts as unavailable.
    const auto folder = path->parent_path();
    if (folder.empty()) return send_error(id, Code::recording_unavailable);
    if (!app.opener().open_path(folder.string())) return send_error(id, Code::recording_unavailable);
    send_native_event(id, "result", nullptr);
}

void answer_recording_info(platform::App& app, const std::string& id, const Json& args) {
    auto recording = string_member(args, "recordingHandle");
    // "recordingHandle" is preferred and "sessionId" is the fallback.
    if (!recording) recording = string_member(args, "sessionId");
    if (!recording) return send_error(id, Code::invalid_recording);
    auto path = recording_path(app, *recording);
    if (!path) return send_error(id, path.error());
    std::error_code error;
    const auto size = std::filesystem::file_size(*path, error);
    if (error) return send_error(id, Code::recording_unavailable);
    // Bounds are 1 to 134,217,728 bytes: a 44-byte header-only WAV passes, while an empty file or
    // one of 134,217,729 bytes gets the capacity error.
    if (size == 0 || size > kMaxRecordingInfoBytes) return send_error(id, Code::capacity);
    Json info = Json::object();
    info["bytes"] = static_cast<std::uint64_t>(size);
    info["mimeType"] = "audio/wav";
    send_native_event(id, "result", std::move(info));
}

// Loads the active model into the engine unless it is there already, telling the page first
// ("loading-model") because a load takes seconds. Afterwards the model is in the engine, or
// the error code says why not.
Outcome<void> ensure_model_loaded(platform::App& app, const std::string& id, speech::SpeechEngine& engine) {
    {
        // First look: a model that is already loaded returns at once, without the progress event.
        auto slot = engine.lock();
        if (!slot) return fail(Code::busy);
        if ((*slot)->context) return {};
    }
    // Sent outside the engine's lock; only this job can load, so the slot stays empty meanwhile
    // unless an unload empties it again, which the second look handles the same way.
    Json progress = Json::object();
    progress["phase"] = "loading-model";
    send_native_event(id, "progress", std::move(progress));
    // Second look after the event, since the slot was released while it was sent.
    auto slot = engine.lock();
    if (!slot) return fail(Code::busy);
    if ((*slot)->context) return {};
    auto loaded = windows_speech::load_speech_model(active_model_path(app), active_model_spec(app));
    if (!loaded) return std::unexpected(loaded.error());
    (*slot)->context = std::move(loaded->context);
    (*slot)->threads = settings_of(app)->inference_threads.value_or(loaded->threads);
    return {};
}

Outcome<std::string> run_start(platform::App& app, const std::string& id, const std::string& lang,
                               const std::shared_ptr<speech::SpeechEngine>& engine, const SpeechFlags& flags,
                               const SpeechWorkerSettings& settings) {
    // The recording is named by the request id, which is also returned as recordingHandle in the
    // result.
    auto path = recording_path(app, id);
    if (!path) return std::unexpected(path.error());
    auto capture = app.state<platform::AudioCaptureHost>();
    CaptureSessionRequest request;
    request.capture = capture.get();
    request.wav_path = *path;
    request.locale = lang;
    request.engine = engine;
    // These point into the flags object that run_job keeps alive through its shared pointer for
    // the whole session.
    request.cancel = &flags.cancel;
    request.stop = &flags.stop;
    // The sink copies the id, so every session event is addressed to this request.
    request.sink = [id](std::string_view event, const std::string& text) { emit_session_event(id, event, text); };
    request.tuning = settings.tuning;
    return run_capture_session(request);
}

Outcome<std::string> run_transcribe(platform::App& app, const std::string& id, const Json& args,
                                    const std::string& lang, speech::SpeechEngine& engine, const SpeechFlags& flags) {
    auto handle = string_member(args, "recordingHandle");
    if (!handle) return fail(Code::invalid_recording);
    // Held for the whole file, so no other inference runs meanwhile.
    auto slot = engine.lock();
    if (!slot) return fail(Code::busy);
    // An empty context (never loaded, or unloaded) is reported as repair_required.
    const auto context = (*slot)->context;
    if (!context) return fail(Code::repair_required);
    auto path = recording_path(app, *handle);
    if (!path) return std::unexpected(path.error());
    return windows_speech::transcribe_audio_file(*context, (*slot)->threads, *path, lang, flags.cancel,
                                                 [&id](double seconds) { emit_speech_progress(id, seconds); });
}

void run_job(platform::App& app, const std::string& id, const std::string& method, const Json& args,
             const SpeechFlagsPtr& flags) {
    const std::string lang = language_arg(args);
    // The language, and for "speech.start" the storage room, are checked before the busy flag is
    // claimed, so a refused request never holds it.
    if (auto resolved = windows_speech::normalize_speech_language(lang); !resolved)
        return send_error(id, resolved.error());
    if (method == "speech.start") {
        if (auto room = check_recordings_capacity(app); !room) return send_error(id, room.error());
    }
    bool expected = false;
    // Only one job runs at a time: while the flag is true the exchange fails and the second
    // request gets busy.
    if (!speech_job_active().compare_exchange_strong(expected, true)) return send_error(id, Code::busy);
    // Bumping the generation voids a sleeping watchdog. If a finish left the generation at 4 and
    // its watchdog holds 4, this bump to 5 makes the watchdog return without unloading.
    speech_job_generation().fetch_add(1);
    auto engine = speech::shared_speech_engine();
    const auto settings = settings_of(app);

    // This default stays for a method that is neither start nor transcribe.
    Outcome<std::string> outcome = fail(Code::unsupported);
    try {
        if (!flags) {
            outcome = fail(Code::unsupported);
        } else if (flags->cancel.load()) {
            outcome = fail(Code::cancelled);
        } else if (auto loaded = ensure_model_loaded(app, id, *engine); !loaded) {
            outcome = std::unexpected(loaded.error());
        } else if (flags->cancel.load()) {
            outcome = fail(Code::cancelled);
        } else if (method == "speech.start") {
            outcome = run_start(app, id, lang, engine, *flags, *settings);
        } else if (method == "speech.transcribe") {
            outcome = run_transcribe(app, id, args, lang, *engine, *flags);
        }
    } catch (const std::exception&) {
        // The job must still end once and give the flag back.
        outcome = fail(Code::inference_failed);
    }
    // A success that ends after a cancel request is still reported as cancelled.
    if (outcome && flags && flags->cancel.load()) outcome = fail(Code::cancelled);

    if (outcome) {
        Json result = Json::object();
        result["text"] = *outcome;
        result["recordingHandle"] = id;
        send_native_event(id, "result", std::move(result));
        // finish_speech_job runs exactly once on each path, including after an exception.
        finish_speech_job(settings->idle_unload, settings->idle_wait);
    } else {
        finish_speech_job(settings->idle_unload, settings->idle_wait);
        send_error(id, outcome.error());
    }
}

} // namespace

// Unknown codes get the generic keep-and-retry message.
std::string_view speech_error_message(std::string_view code) {
    if (code == code_text(Code::busy)) return "Speech is finishing another recording. Try again when it finishes.";
    if (code == code_text(Code::cancelled)) return "Speech cancelled.";
    if (code == code_text(Code::no_microphone) || code == code_text(Code::microphone_unavailable))
        return "No microphone is available. Connect a microphone and try again.";
    if (code == code_text(Code::repair_required))
        return "Speech resources need repair. Reinstall Nalvo using the complete offline installer.";
    if (code == code_text(Code::permission_denied))
        return "Nalvo could not use the microphone. If Windows is blocking it, open Settings \u2192 Privacy & security "
               "\u2192 Microphone, turn on Microphone access and Let desktop apps access your microphone, then try "
               "again.";
    if (code == code_text(Code::unsupported_codec) || code == code_text(Code::unsupported_format))
        return "This audio format cannot be transcribed locally. Keep the original, or choose a WAV, MP3, FLAC or AAC "
               "recording.";
    if (code == code_text(Code::unsupported_language)) return "The selected speech language is unsupported.";
    if (code == code_text(Code::recording_storage_failed))
        return "Nalvo could not save the recording. Free storage and try again.";
    return "Local speech could not finish. Keep the recording and retry locally.";
}

void emit_session_event(std::string_view id, std::string_view event, const std::string& text) {
    Json value = Json::object();
    if (event == "partial") {
        value["text"] = text;
        send_native_event(id, "partial", std::move(value));
    } else if (event == "ready") {
        value["recordingHandle"] = std::string(id);
        send_native_event(id, "ready", std::move(value));
    } else {
        value["phase"] = "recording-retained-local-retry-required";
        send_native_event(id, "progress", std::move(value));
    }
}

void emit_speech_progress(std::string_view id, double seconds) {
    Json value = Json::object();
    // JSON has no NaN or infinity, so those values are sent as null.
    value["processedSeconds"] = std::isfinite(seconds) ? Json(seconds) : Json(nullptr);
    send_native_event(id, "progress", std::move(value));
}

// Function-local statics are initialized once, thread-safely, and shared by the whole process.
std::atomic<bool>& speech_job_active() {
    static std::atomic<bool> active{false};
    return active;
}

std::atomic<std::uint64_t>& speech_job_generation() {
    static std::atomic<std::uint64_t> generation{0};
    return generation;
}

namespace {
// Watchdogs not yet returned; only tests wait on it, so that no watchdog outlives them.
std::atomic<int> live_watchdogs{0};
} // namespace

void finish_speech_job(std::chrono::milliseconds idle_unload, platform::PeriodWait wait) {
    // fetch_add returns the old value, so the +1 is the new generation: 4 becomes 5, and the
    // watchdog is given 5.
    const std::uint64_t generation = speech_job_generation().fetch_add(1) + 1;
    // The generation is bumped before the flag clears, so a job that starts afterwards bumps it
    // again and voids this watchdog.
    speech_job_active().store(false);
    try {
        // The count goes up before the thread exists, so wait_for_watchdogs cannot miss one that
        // is about to start; if the thread cannot be created it comes back down.
        live_watchdogs.fetch_add(1);
        std::thread([generation, idle_unload, wait = std::move(wait)] {
            idle_unload_watchdog(generation, idle_unload, wait);
            live_watchdogs.fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        live_watchdogs.fetch_sub(1);
        // Without a watchdog the model stays loaded until the next job ends; the flag is clear.
    }
}

void idle_unload_watchdog(std::uint64_t generation, std::chrono::milliseconds idle_unload,
                          const platform::PeriodWait& wait) {
    // Sleeps out the idle period in the way the settings' wait prescribes.
    platform::wait_out(wait, idle_unload);
    // This cheap check before locking skips the engine when a job has run or is running.
    if (speech_job_generation().load() != generation || speech_job_active().load()) return;
    // try_lock does not wait for an engine that a job holds, and any state other than acquired
    // gives up.
    auto [state, slot] = speech::shared_speech_engine()->try_lock();
    if (state != speech::SpeechEngine::TryState::acquired) return;
    // Checked again under the lock: a job that started meanwhile keeps its model.
    if (speech_job_generation().load() != generation || speech_job_active().load()) return;
    (*slot)->context.reset();
}

const speech::ModelSpec& active_model_spec(platform::App& app) {
    auto settings = app.state<SpeechWorkerSettings>();
    // A model spec from test settings replaces the production spec.
    if (settings && settings->model_spec) return *settings->model_spec;
    return speech::production_model_spec();
}

std::filesystem::path active_model_path(platform::App& app) {
    return speech::speech_model_path(app.paths().resources, active_model_spec(app));
}

void run_speech_request(platform::App& app, std::string id, std::string method, Json args, SpeechFlagsPtr flags) {
    if (method == "speech.status") answer_status(app, id, args);
    else if (method == "speech.unload") answer_unload(id);
    else if (method == "speech.download") send_error(id, Code::repair_required);
    else if (method == "speech.openRecordings") answer_open_recordings(app, id);
    else if (method == "speech.recordingInfo") answer_recording_info(app, id, args);
    else run_job(app, id, method, args, flags);
    // The request's flags are removed once it is done, whatever the method was.
    if (flags) remove_speech_flags(id, flags);
}

void install_speech_worker() { set_speech_worker(&run_speech_request); }

namespace testing {
void reset_speech_jobs() {
    speech_job_active().store(false);
    // The model is dropped only if the lock was obtained.
    if (auto slot = speech::shared_speech_engine()->lock()) (*slot)->context.reset();
}

bool wait_for_watchdogs(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls every 5 ms until no watchdog remains or the deadline passes; a 100 ms limit allows
    // about 20 polls.
    while (live_watchdogs.load() != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
} // namespace testing

} // namespace nalvo::windows_speech
