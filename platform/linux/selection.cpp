#include "selection.hpp"

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "x11.hpp"
#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace platform::linux_desktop {

namespace {

using Clock = std::chrono::steady_clock;

// A property is read in pieces of this many 32-bit units (1 MiB), so Xlib never holds a copy
// of a whole large answer beside ours.
constexpr long kPieceUnits = 256 * 1024;
// Requestor windows that reads gave up on stay open while this many newer ones are: an owner
// that still writes into a window that is gone may fail for good (xclip ends on the error).
constexpr std::size_t kRetiredWindows = 8;

struct XFreer {
    void operator()(unsigned char* data) const {
        if (data) XFree(data);
    }
};

} // namespace

struct SelectionReader::Connection {
    // A window the reads ask from. Once a read gives up on its owner's answer there, whatever
    // the owner still puts on it is taken and dropped unread, so that the owner can end its
    // transfer: owners send one transfer to a window at a time (GTK), or one at all (xclip).
    struct Requestor {
        ::Window window = 0;
        bool discarding = false;
        bool sending = false;  // discarding, and the owner is mid-transfer
        std::size_t bytes = 0, pieces = 0;  // dropped so far
    };

    Display* display = nullptr;
    std::deque<Requestor> requestors;  // the current one last; before it those given up on
    Atom clipboard = None, incr = None, stamp = None, atom = None, compound_text = None, property = None;
    DiscardLimit discard;

    ~Connection() {
        if (display) XCloseDisplay(display);  // its windows with it
    }

    ::Window window() const { return requestors.back().window; }

    void open_window() {
        ::Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
        XSelectInput(display, w, PropertyChangeMask);
        requestors.push_back({w});
    }

    // The next read asks from a new window, so that nothing late for this one is taken for
    // its answer, and an owner that keys its transfers by window answers it.
    void retire_window() {
        if (requestors.size() > kRetiredWindows) {
            XDestroyWindow(display, requestors.front().window);
            requestors.pop_front();
        }
        open_window();
        XFlush(display);
    }

    bool over_discard_limit(const Requestor& r) const { return r.bytes > discard.bytes || r.pieces > discard.pieces; }

    // A new value on a window being discarded: taken by its size alone and dropped. Past the
    // discard limit it is left there, and its owner to its own time-out.
    void drop_late(const XEvent& event) {
        if (event.type != PropertyNotify || event.xproperty.atom != property ||
            event.xproperty.state != PropertyNewValue)
            return;
        auto r = std::ranges::find(requestors, event.xproperty.window, &Requestor::window);
        if (r == requestors.end() || !r->discarding || over_discard_limit(*r)) return;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* raw = nullptr;
        int got = XGetWindowProperty(display, r->window, property, 0, 0, False, AnyPropertyType, &type, &format, &count,
                                     &after, &raw);
        std::unique_ptr<unsigned char, XFreer> data(raw);
        if (got != Success || type == None) return;  // gone already
        ++r->pieces;
        r->bytes += after;
        // An INCR answer starts a transfer; its empty piece ends it.
        r->sending = !over_discard_limit(*r) && (type == incr || (r->sending && after > 0));
        if (over_discard_limit(*r)) return;
        XDeleteProperty(display, r->window, property);
        XFlush(display);
    }

    // Takes events until `match` accepts one or the deadline passes, dropping what comes for
    // windows being discarded meanwhile.
    template <class Match>
    bool wait_for(Clock::time_point deadline, const std::function<void()>& idle, Match match) {
        for (;;) {
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                drop_late(event);
                if (match(event)) return true;
            }
            auto now = Clock::now();
            if (now >= deadline) return false;
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            if (idle) {
                idle();
                wait = std::min(wait, std::chrono::milliseconds(10));
            }
            pollfd fd{ConnectionNumber(display), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(wait.count()));
        }
    }

    // Waits for the owner to end a transfer being discarded, each piece within the progress
    // time-out; false when it stalls (what it sends later is still dropped) or passes the
    // discard limit.
    bool discard_to_end(Requestor& r, std::chrono::milliseconds progress, const std::function<void()>& idle) {
        while (r.sending) {
            auto pieces = r.pieces;
            if (!wait_for(Clock::now() + progress, idle, [&](const XEvent&) { return r.pieces != pieces; })) {
                r.sending = false;
                return false;
            }
        }
        return !over_discard_limit(r);
    }

    // Before a request goes out, every transfer being discarded is taken to its end: an owner
    // busy sending one may drop the request (xclip does).
    void settle(std::chrono::milliseconds progress, const std::function<void()>& idle) {
        wait_for(Clock::now(), idle, [](const XEvent&) { return false; });  // what came meanwhile
        for (auto& r : requestors) discard_to_end(r, progress, idle);
    }

    // The server's time now: the owner compares a request's time with its ownership.
    std::optional<Time> server_time(Clock::time_point deadline, const std::function<void()>& idle) {
        XChangeProperty(display, window(), stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
        Time time = CurrentTime;
        bool seen = wait_for(deadline, idle, [&](const XEvent& event) {
            if (event.type != PropertyNotify || event.xproperty.window != window() || event.xproperty.atom != stamp)
                return false;
            time = event.xproperty.time;
            return true;
        });
        return seen ? std::optional<Time>(time) : std::nullopt;
    }

    std::string atom_names(const std::string& values) {
        std::vector<Atom> atoms;
        for (std::size_t at = 0; at + 4 <= values.size(); at += 4) {
            std::uint32_t v;
            std::memcpy(&v, values.data() + at, 4);
            if (v) atoms.push_back(v);
        }
        std::string names;
        for (Atom a : atoms) {
            // One name at a time: an atom the owner made up fails alone.
            if (char* name = XGetAtomName(display, a)) {
                names.append(name).append("\n");
                XFree(name);
            }
        }
        return names;
    }

    enum class Piece { ok, too_large, missing };

    // Appends the whole value of the property (32-bit values as 4 bytes each, in host order).
    Piece append_property(Atom property, std::size_t limit, std::string& out, Atom* type_out) {
        long offset = 0;
        for (;;) {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* raw = nullptr;
            if (XGetWindowProperty(display, window(), property, offset, kPieceUnits, False, AnyPropertyType, &type,
                                   &format, &count, &after, &raw) != Success)
                return Piece::missing;
            std::unique_ptr<unsigned char, XFreer> data(raw);
            if (type == None) return Piece::missing;
            if (type_out) *type_out = type;
            std::size_t size = count * static_cast<std::size_t>(format / 8);
            if (out.size() + size + after > limit) return Piece::too_large;
            if (offset == 0 && after) out.reserve(out.size() + size + after);
            if (format == 8) {
                out.append(reinterpret_cast<const char*>(raw), count);
            } else {
                // Xlib hands 16- and 32-bit values as short and long.
                for (unsigned long i = 0; i < count; ++i) {
                    if (format == 16) {
                        auto v = static_cast<std::uint16_t>(reinterpret_cast<const short*>(raw)[i]);
                        out.append(reinterpret_cast<const char*>(&v), 2);
                    } else {
                        auto v = static_cast<std::uint32_t>(reinterpret_cast<const long*>(raw)[i]);
                        out.append(reinterpret_cast<const char*>(&v), 4);
                    }
                }
            }
            if (after == 0) return Piece::ok;
            offset += static_cast<long>(size / 4);
        }
    }

    void take_piece() {
        XDeleteProperty(display, window(), property);
        XFlush(display);
    }
};

SelectionReader::SelectionReader(const char* display, DiscardLimit discard) {
    auto c = std::make_unique<Connection>();
    c->display = XOpenDisplay(display);
    if (!c->display) return;
    Display* d = c->display;
    c->discard = discard;
    c->open_window();
    c->clipboard = XInternAtom(d, "CLIPBOARD", False);
    c->incr = XInternAtom(d, "INCR", False);
    c->stamp = XInternAtom(d, "NALVO_SELECTION_TIME", False);
    c->atom = XInternAtom(d, "ATOM", False);
    c->compound_text = XInternAtom(d, "COMPOUND_TEXT", False);
    c->property = XInternAtom(d, "NALVO_SELECTION", False);
    connection_ = std::move(c);
}

SelectionReader::~SelectionReader() = default;

SelectionAnswer SelectionReader::read(const std::string& target, std::size_t limit, std::chrono::milliseconds progress,
                                      const std::function<void()>& idle) {
    using Outcome = SelectionAnswer::Outcome;
    using Piece = Connection::Piece;
    std::lock_guard lock(mutex_);
    SelectionAnswer answer;
    if (!connection_) return answer;
    Connection& c = *connection_;
    c.settle(progress, idle);
    Display* d = c.display;
    Connection::Requestor& requestor = c.requestors.back();
    ::Window window = requestor.window;
    Atom wanted = XInternAtom(d, target.c_str(), False);
    Atom property = c.property;
    XDeleteProperty(d, window, property);

    // A read that gives up on its owner's answer leaves the window to what the owner still
    // sends, and the next read asks from a new one.
    auto given_up = [&](Outcome outcome, bool mid_transfer) {
        requestor.discarding = true;
        requestor.sending = mid_transfer;
        c.retire_window();
        answer.outcome = outcome;
        answer.bytes.clear();
        return answer;
    };
    auto stalled = [&](bool mid_transfer) { return given_up(Outcome::stalled, mid_transfer); };
    // The rest of a refused answer in pieces is dropped up to its end; a window whose owner
    // ended it is asked from again.
    auto refused_in_pieces = [&] {
        requestor.discarding = requestor.sending = true;
        if (!c.discard_to_end(requestor, progress, idle)) return given_up(Outcome::too_large, false);
        requestor = Connection::Requestor{window};
        answer.outcome = Outcome::too_large;
        answer.bytes.clear();
        return answer;
    };
    auto time = c.server_time(Clock::now() + progress, idle);
    if (!time) return stalled(false);
    XConvertSelection(d, c.clipboard, wanted, property, window, *time);
    XFlush(d);
    Atom given = None;
    bool notified = c.wait_for(Clock::now() + progress, idle, [&](const XEvent& event) {
        if (event.type != SelectionNotify) return false;
        const auto& s = event.xselection;
        if (s.requestor != window || s.selection != c.clipboard || s.target != wanted || s.time != *time) return false;
        given = s.property;
        return true;
    });
    if (!notified) return stalled(false);
    if (given == None) return answer;  // refused, or no owner

    Atom type = None;
    std::string head;
    auto piece = c.append_property(property, limit, head, &type);
    if (piece == Piece::missing) return answer;
    if (type != c.incr) {
        c.take_piece();
        if (piece == Piece::too_large) {
            answer.outcome = Outcome::too_large;
            return answer;
        }
        answer.outcome = Outcome::ok;
        // Some owners type their target list TARGETS rather than ATOM.
        bool atoms = type == c.atom || type == XA_ATOM || (target == "TARGETS" && head.size() % 4 == 0);
        answer.bytes = atoms ? c.atom_names(head) : std::move(head);
    } else {
        // The owner sends large answers in pieces, each after the last was taken (deleted);
        // an empty piece ends it. Its first value is a lower bound on the size.
        std::uint32_t announced = 0;
        if (head.size() >= 4) std::memcpy(&announced, head.data(), 4);
        c.take_piece();
        if (announced > limit) return refused_in_pieces();
        answer.bytes.reserve(announced);
        type = None;
        for (;;) {
            bool arrived = c.wait_for(Clock::now() + progress, idle, [&](const XEvent& event) {
                return event.type == PropertyNotify && event.xproperty.window == window &&
                       event.xproperty.atom == property && event.xproperty.state == PropertyNewValue;
            });
            if (!arrived) return stalled(true);
            std::size_t before = answer.bytes.size();
            Atom piece_type = None;
            auto read = c.append_property(property, limit, answer.bytes, &piece_type);
            c.take_piece();
            if (read == Piece::too_large) return refused_in_pieces();
            if (read == Piece::missing) continue;  // taken already: wait for the next
            if (piece_type != None && type == None) type = piece_type;
            if (answer.bytes.size() == before) break;
        }
        answer.outcome = Outcome::ok;
    }
    if (type != None)
        if (char* name = XGetAtomName(d, type)) {
            answer.type = name;
            XFree(name);
        }
    if (type == c.compound_text) {
        // Converted here, where the connection that knows the encoding is.
        XTextProperty text{reinterpret_cast<unsigned char*>(answer.bytes.data()), type, 8, answer.bytes.size()};
        char** list = nullptr;
        int count = 0;
        if (Xutf8TextPropertyToTextList(d, &text, &list, &count) >= 0 && list) {
            std::string utf8;
            for (int i = 0; i < count; ++i) utf8 += list[i];
            XFreeStringList(list);
            answer.bytes = std::move(utf8);
            answer.type = "UTF8_STRING";
        }
    }
    return answer;
}

} // namespace platform::linux_desktop
