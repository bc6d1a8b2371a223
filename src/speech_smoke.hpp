#pragma once
// The release self-test behind "--speech-smoke <fixture> <locale> <expected phrase>": checks that
// the embedded web application is an approved production build, then loads the installed speech
// model and transcribes the fixture. Prints one result line and asks to exit with 0 or 2.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/app.hpp>
#include <platform/result.hpp>

namespace nalvo {

inline constexpr int kSpeechSmokePass = 0;
inline constexpr int kSpeechSmokeFail = 2;

// position: index of the first "--speech-smoke" in args (args[0] is the program).
void run_speech_smoke_test(platform::App& app, const std::vector<std::string>& args, std::size_t position);

// The release checks on the bytes of "desktop-release.json" (none: the resolver found nothing);
// the error is the result code.
platform::Status check_release_configuration(const std::optional<std::vector<std::uint8_t>>& bytes);

// The transcript, trimmed of Unicode white space, is not empty and contains the expected phrase
// (both lower-cased).
bool transcript_matches(std::string_view transcript, std::string_view expected);

} // namespace nalvo
