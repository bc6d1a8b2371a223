#pragma once
// Reads the CLIPBOARD selection over a connection of its own, so that what another program
// sends is taken piece by piece under a byte limit and a progress time-out, and never held
// whole by anyone else first.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::linux_desktop {

struct SelectionAnswer {
    enum class Outcome {
        ok,         // bytes hold the whole answer
        absent,     // the owner refused the target, or there is no owner
        too_large,  // more than the limit: nothing is kept
        stalled,    // the owner stopped sending for longer than the progress time-out
    };
    Outcome outcome = Outcome::absent;
    std::string type;   // the answer's type, for example "UTF8_STRING" or "INCR"
    std::string bytes;  // format 8 answers as sent; ATOM lists as names, one a line
};

// How much more of an answer sent in pieces is taken, and dropped unread, after it was refused
// as too large: an owner answers no other read of the same requestor before its transfer ends.
// An owner that sends more is left to its own time-out.
struct DiscardLimit {
    std::size_t bytes = std::size_t(1) << 30;
    std::size_t pieces = 4096;
};

class SelectionReader {
public:
    // display: as GDK names it; none for $DISPLAY. Fails quietly: every read is then absent.
    explicit SelectionReader(const char* display, DiscardLimit discard = {});
    ~SelectionReader();
    SelectionReader(const SelectionReader&) = delete;
    SelectionReader& operator=(const SelectionReader&) = delete;

    // One target of the clipboard. Waits at most `progress` for the owner's first answer and
    // as long again for each further piece, so a large copy that keeps arriving is never cut
    // off. `idle` runs between short waits (the loop thread keeps its own loop turning).
    // A read that leaves its owner mid-answer (stalled, or past the discard limit) hands the
    // owner's late pieces nothing to be taken for: the next read asks from a new window.
    // One read at a time; callers are serialized.
    SelectionAnswer read(const std::string& target, std::size_t limit, std::chrono::milliseconds progress,
                         const std::function<void()>& idle = {});

private:
    struct Connection;
    std::mutex mutex_;
    std::unique_ptr<Connection> connection_;
};

} // namespace platform::linux_desktop
