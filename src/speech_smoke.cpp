/*
 * Runs the release self-test: run_checks validates the embedded "desktop-release.json", reads
 * fixture, locale and expected phrase from the arguments after position, loads the active speech
 * model and transcribes the fixture, and transcript_matches compares the result.
 * run_speech_smoke_test prints either one JSON pass line on stdout or an error line on stderr,
 * then asks the app to exit with kSpeechSmokePass or kSpeechSmokeFail. unicode_lower and trim use
 * ICU, so lower-casing and white space cover all of Unicode rather than only ASCII.
 */
#include "speech_smoke.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string_view>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <platform/json.hpp>
#include <speech_runtime/recognizer.hpp>

#include "windows_speech/speech_module.hpp"
#include "windows_speech/worker.hpp"

namespace nalvo {

namespace {

// Goes through ICU's UTF-16 string so that lower-casing works in every script; for example "ÄB"
// becomes "äb".
std::string unicode_lower(std::string_view text) {
    std::string lowered;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower()
        .toUTF8String(lowered);
    return lowered;
}

// Unicode White_Space, so a transcript of only no-break or ideographic spaces counts as empty.
std::string_view trim(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        // A negative c marks an ill-formed byte sequence. Trimming stops there instead of skipping
        // it, so invalid bytes stay in the result.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    // Scans backward but never past begin, so an all-space string ends with begin == end and an
    // empty view. Example: NBSP (2 bytes), "ab", space gives length 5, begin 2, end 4 and the
    // result "ab".
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, 0, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// started is an out-parameter that is reset after the release check and the argument checks, so
// elapsedMs counts only model loading and transcription.
platform::Result<std::string> run_checks(platform::App& app, const std::vector<std::string>& args, std::size_t position,
                                         std::chrono::steady_clock::time_point& started) {
    std::optional<std::vector<std::uint8_t>> release;
    // With no asset resolver, or with the asset not found, release stays empty and the check fails
    // with production_frontend_missing.
    if (app.context().assets) {
        if (auto asset = app.context().assets->resolve("desktop-release.json")) release = std::move(asset->bytes);
    }
    NALVO_TRY(check_release_configuration(release));
    // The three values follow the flag. With position 1, args needs at least 5 entries; each
    // missing value is reported by its own code, in order.
    if (position + 1 >= args.size()) return platform::fail("missing_fixture");
    if (position + 2 >= args.size()) return platform::fail("missing_locale");
    if (position + 3 >= args.size()) return platform::fail("missing_expected_phrase");
    const std::string& fixture = args[position + 1];
    const std::string& locale = args[position + 2];
    const std::string& expected = args[position + 3];

    started = std::chrono::steady_clock::now();
    const auto& model_spec = windows_speech::active_model_spec(app);
    auto model =
        windows_speech::load_speech_model(speech::speech_model_path(app.paths().resources, model_spec), model_spec);
    if (!model) return platform::fail(model.error());
    // The transcription takes a cancel flag; this one is never set, so the run always goes to
    // completion.
    const std::atomic<bool> never_cancelled{false};
    auto transcript =
        windows_speech::transcribe_audio_file(*model->context, model->threads, fixture, locale, never_cancelled, {});
    if (!transcript) return platform::fail(transcript.error());
    if (!transcript_matches(*transcript, expected)) return platform::fail("fixture_mismatch");
    // The locale is returned so that the pass line can echo it.
    return locale;
}

} // namespace

// A blank transcript never matches, even for an empty expected phrase, which find would otherwise
// match anywhere.
bool transcript_matches(std::string_view transcript, std::string_view expected) {
    const auto text = trim(transcript);
    return !text.empty() && unicode_lower(text).find(unicode_lower(expected)) != std::string::npos;
}

platform::Status check_release_configuration(const std::optional<std::vector<std::uint8_t>>& bytes) {
    if (!bytes) return platform::fail("production_frontend_missing");
    auto parsed =
        platform::parse_json_strict(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!parsed) return platform::fail("production_frontend_invalid");
    const auto& config = *parsed;
    // Returns null both when the root is not an object and when the key is absent, so wrong shapes
    // fail with the same code as missing keys.
    auto member = [&](const char* key) -> const platform::Json* {
        if (!config.is_object()) return nullptr;
        auto found = config.find(key);
        return found == config.end() ? nullptr : &*found;
    };
    const auto* mode = member("mode");
    const auto* routing = member("releaseRouting");
    const auto* approved = member("endpointsApproved");
    // These are JSON comparisons: mode must be the string "production" and both flags must be the
    // boolean true, so a string "true" fails.
    if (!mode || *mode != "production" || !routing || *routing != true || !approved || *approved != true)
        return platform::fail("production_frontend_invalid");
    const auto* endpoints = member("endpoints");
    // Each of the four endpoints must be a string. A missing or non-object "endpoints" fails with
    // production_endpoint_missing at the first key.
    for (const char* key : {"VITE_BACKEND_URL", "VITE_TERVIX_API_URL", "VITE_POWERSYNC_URL", "VITE_SUPABASE_URL"}) {
        const platform::Json* value = nullptr;
        if (endpoints && endpoints->is_object()) {
            auto found = endpoints->find(key);
            if (found != endpoints->end()) value = &*found;
        }
        if (!value || !value->is_string()) return platform::fail("production_endpoint_missing");
        const auto& url = value->get_ref<const std::string&>();
        if (url.size() < 8 || !url.starts_with("https://")) return platform::fail("production_endpoint_invalid");
        const auto lowered = unicode_lower(url);
        for (const char* word : {"staging", "localhost", "127.0.0.1"})
            if (lowered.find(word) != std::string::npos) return platform::fail("production_endpoint_invalid");
    }
    return platform::ok();
}

void run_speech_smoke_test(platform::App& app, const std::vector<std::string>& args, std::size_t position) {
    auto started = std::chrono::steady_clock::now();
    auto outcome = run_checks(app, args, position, started);
    if (outcome) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        // Members in ascending byte order of their keys.
        platform::Json line = platform::Json::object();
        line["elapsedMs"] = static_cast<std::uint64_t>(elapsed.count());
        line["engine"] = windows_speech::speech_module()->runtime_version();
        line["locale"] = *outcome;
        line["modelSha256"] = windows_speech::active_model_spec(app).sha256_hex;
        line["speechSmoke"] = "pass";
        // One line ending in a newline. It is flushed before exit is requested, so the output is
        // written out before the process ends.
        const auto text = platform::dump_json(line) + "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        app.exit(kSpeechSmokePass);
        return;
    }
    // Only the code or message from run_checks is printed. Its failure path never prints a partial
    // JSON line.
    const auto text = "Windows speech smoke failed: " + outcome.error() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    app.exit(kSpeechSmokeFail);
}

} // namespace nalvo
