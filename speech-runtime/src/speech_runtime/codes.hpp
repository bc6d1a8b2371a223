/*
 * Each failure is built as fail(Code::x): code_text turns the enumerator into its text and fail
 * wraps that text as a std::unexpected, which converts into any std::expected whose error is a
 * std::string, such as Outcome or the Result functions that return it. Because code only ever
 * names a Code, the set of texts the page can see is exactly the cases of code_text.
 */
#pragma once
// The speech engine's failure codes. They travel as their text (the page reads it and maps it to
// a message), but code names them through the enum, so a misspelt code does not compile.
#include <expected>
#include <string>

namespace speech {

// Enumerators are in alphabetical order. The page matches on the returned text, so renaming one
// changes what the page receives.
enum class Code {
    busy,
    cancelled,
    capacity,
    capture_overload_recording_retained,
    changing_sample_rate,
    decode_failed,
    duration_limit,
    duration_limit_recording_retained,
    inference_failed,
    invalid_audio,
    invalid_recording,
    invalid_result,
    microphone_unavailable,
    model_load_failed,
    no_microphone,
    permission_denied,
    recognition_overload_recording_retained,
    recording_capacity_save_or_remove_retained_audio,
    recording_storage_failed,
    recording_unavailable,
    repair_required,
    session_ended,
    unsupported,
    unsupported_audio,
    unsupported_codec,
    unsupported_format,
    unsupported_language,
    unsupported_microphone_format,
};

// The text of each code, as the page receives it.
constexpr const char* code_text(Code code) {
    // Each enumerator maps to text spelled exactly like its name, so a new enumerator needs its
    // own case here, or it falls through to the fallback text below.
    switch (code) {
    case Code::busy: return "busy";
    case Code::cancelled: return "cancelled";
    case Code::capacity: return "capacity";
    case Code::capture_overload_recording_retained: return "capture_overload_recording_retained";
    case Code::changing_sample_rate: return "changing_sample_rate";
    case Code::decode_failed: return "decode_failed";
    case Code::duration_limit: return "duration_limit";
    case Code::duration_limit_recording_retained: return "duration_limit_recording_retained";
    case Code::inference_failed: return "inference_failed";
    case Code::invalid_audio: return "invalid_audio";
    case Code::invalid_recording: return "invalid_recording";
    case Code::invalid_result: return "invalid_result";
    case Code::microphone_unavailable: return "microphone_unavailable";
    case Code::model_load_failed: return "model_load_failed";
    case Code::no_microphone: return "no_microphone";
    case Code::permission_denied: return "permission_denied";
    case Code::recognition_overload_recording_retained: return "recognition_overload_recording_retained";
    case Code::recording_capacity_save_or_remove_retained_audio:
        return "recording_capacity_save_or_remove_retained_audio";
    case Code::recording_storage_failed: return "recording_storage_failed";
    case Code::recording_unavailable: return "recording_unavailable";
    case Code::repair_required: return "repair_required";
    case Code::session_ended: return "session_ended";
    case Code::unsupported: return "unsupported";
    case Code::unsupported_audio: return "unsupported_audio";
    case Code::unsupported_codec: return "unsupported_codec";
    case Code::unsupported_format: return "unsupported_format";
    case Code::unsupported_language: return "unsupported_language";
    case Code::unsupported_microphone_format: return "unsupported_microphone_format";
    }
    // Reached only for a value that is none of the enumerators, such as one cast from an integer,
    // because every enumerator returns inside the switch; such a value reads as inference_failed.
    return "inference_failed";
}

// The failure of a Result or Outcome carrying this code.
inline std::unexpected<std::string> fail(Code code) { return std::unexpected<std::string>(code_text(code)); }

} // namespace speech
