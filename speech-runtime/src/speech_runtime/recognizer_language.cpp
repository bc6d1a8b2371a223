// Locale to recognizer language code, the supported codes and the runtime's version text.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <whisper.h>

#include "codes.hpp"
#include "recognizer_internal.hpp"

namespace speech {
namespace {

// whisper's table has more languages than the 51,865-token vocabulary has tokens for.
constexpr int kLanguageIdLimit = 99;

std::unexpected<std::string> unsupported_language() { return fail(Code::unsupported_language); }

} // namespace

Outcome<std::string> normalize_speech_language(std::string_view locale) {
    const std::string_view language = locale.substr(0, locale.find_first_of("-_"));
    // whisper takes a C string; a NUL would silently cut the code short.
    if (language.find('\0') != std::string_view::npos) return unsupported_language();
    std::string code;
    icu::UnicodeString::fromUTF8(icu::StringPiece(language.data(), static_cast<int32_t>(language.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(code);
    if (code == "fil") code = "tl";
    else if (code == "jv") code = "jw";
    detail::install_quiet_logs();
    const int id = whisper_lang_id(code.c_str());
    if (id < 0 || id >= kLanguageIdLimit) return unsupported_language();
    return code;
}

std::vector<std::string> supported_speech_locales() {
    detail::install_quiet_logs();
    std::vector<std::string> codes;
    for (int id = 0; id < kLanguageIdLimit; ++id)
        if (const char* code = whisper_lang_str(id)) codes.emplace_back(code);
    return codes;
}

std::string speech_runtime_version() {
    // Our whisper binding at the whisper.cpp release it wraps, and the ggml it was built with.
    return "nalvo-whisper-binding 1.9.1/ggml 0.15.1";
}

} // namespace speech
