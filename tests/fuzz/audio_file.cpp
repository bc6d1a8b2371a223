// File transcription up to the recognizer: decode (all allowed containers and codecs), mix,
// resample, segment and stitch, reading the file from memory. Each utterance "transcribes"
// to a word so that stitching runs too.
#include <atomic>

#include "fuzz_support.hpp"
#include "speech_runtime/file_pipeline.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static nalvo::fuzz::MemoryFile file;
    file.assign(nalvo::fuzz::bytes_of(data, size));
    std::atomic<bool> cancel{false};
    double last_progress = 0;
    auto progress = [&last_progress](double seconds) {
        if (seconds < last_progress) nalvo::fuzz::broken("progress went backwards");
        last_progress = seconds;
    };
    auto transcribe = [](std::span<const float> samples) -> platform::Result<std::string> {
        if (samples.empty()) nalvo::fuzz::broken("an empty utterance");
        return std::string("word");
    };
    (void)speech::transcribe_file_with(file.path(), cancel, progress, transcribe);
    return 0;
}
