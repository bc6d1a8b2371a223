#include "selection.hpp"

#include <poll.h>

#include <algorithm>
#include <cstring>

#include "x11.hpp"
#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace platform::linux_desktop {

namespace {

using Clock = std::chrono::steady_clock;

// A property is read in pieces of this many 32-bit units (1 MiB), so Xlib never holds a copy
// of a whole large answer beside ours.
constexpr long kPieceUnits = 256 * 1024;
// Answers land on one of several properties in turn: a late answer to a read given up on
// cannot write into the property of the read after it.
constexpr int kProperties = 8;

struct XFreer {
    void operator()(unsigned char* data) const {
        if (data) XFree(data);
    }
};

} // namespace

struct SelectionReader::Connection {
    Display* display = nullptr;
    Window window = 0;
    Atom clipboard = None, incr = None, stamp = None, atom = None, compound_text = None;
    Atom properties[kProperties] = {};
    unsigned next = 0;

    ~Connection() {
        if (!display) return;
        if (window) XDestroyWindow(display, window);
        XCloseDisplay(display);
    }

    // Takes events until `match` accepts one or the deadline passes.
    template <class Match>
    bool wait_for(Clock::time_point deadline, const std::function<void()>& idle, Match match) {
        for (;;) {
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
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

    // The server's time now: the owner compares a request's time with its ownership.
    std::optional<Time> server_time(Clock::time_point deadline, const std::function<void()>& idle) {
        XChangeProperty(display, window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
        Time time = CurrentTime;
        bool seen = wait_for(deadline, idle, [&](const XEvent& event) {
            if (event.type != PropertyNotify || event.xproperty.window != window || event.xproperty.atom != stamp)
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
            if (XGetWindowProperty(display, window, property, offset, kPieceUnits, False, AnyPropertyType, &type,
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
};

SelectionReader::SelectionReader(const char* display) {
    auto c = std::make_unique<Connection>();
    c->display = XOpenDisplay(display);
    if (!c->display) return;
    Display* d = c->display;
    c->window = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, c->window, PropertyChangeMask);
    c->clipboard = XInternAtom(d, "CLIPBOARD", False);
    c->incr = XInternAtom(d, "INCR", False);
    c->stamp = XInternAtom(d, "NALVO_SELECTION_TIME", False);
    c->atom = XInternAtom(d, "ATOM", False);
    c->compound_text = XInternAtom(d, "COMPOUND_TEXT", False);
    for (int i = 0; i < kProperties; ++i)
        c->properties[i] = XInternAtom(d, ("NALVO_SELECTION_" + std::to_string(i)).c_str(), False);
    connection_ = std::move(c);
}

SelectionReader::~SelectionReader() = default;

SelectionAnswer SelectionReader::read(const std::string& target, std::size_t limit, std::chrono::milliseconds progress,
                                      const std::function<void()>& idle) {
    using Outcome = SelectionAnswer::Outcome;
    std::lock_guard lock(mutex_);
    SelectionAnswer answer;
    if (!connection_) return answer;
    Connection& c = *connection_;
    Display* d = c.display;
    Window window = c.window;
    Atom wanted = XInternAtom(d, target.c_str(), False);
    Atom property = c.properties[c.next++ % kProperties];
    XDeleteProperty(d, window, property);

    auto stalled = [&] {
        answer.outcome = Outcome::stalled;
        answer.bytes.clear();
        return answer;
    };
    auto time = c.server_time(Clock::now() + progress, idle);
    if (!time) return stalled();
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
    if (!notified) return stalled();
    if (given == None) return answer;  // refused, or no owner

    Atom type = None;
    std::string head;
    auto piece = c.append_property(property, limit, head, &type);
    if (piece == Connection::Piece::missing) return answer;
    if (type != c.incr) {
        XDeleteProperty(d, window, property);
        if (piece == Connection::Piece::too_large) {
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
        if (announced > limit) {
            answer.outcome = Outcome::too_large;
            return answer;
        }
        answer.bytes.reserve(announced);
        XDeleteProperty(d, window, property);
        XFlush(d);
        type = None;
        for (;;) {
            bool arrived = c.wait_for(Clock::now() + progress, idle, [&](const XEvent& event) {
                return event.type == PropertyNotify && event.xproperty.window == window &&
                       event.xproperty.atom == property && event.xproperty.state == PropertyNewValue;
            });
            if (!arrived) return stalled();
            std::size_t before = answer.bytes.size();
            Atom piece_type = None;
            auto read = c.append_property(property, limit, answer.bytes, &piece_type);
            XDeleteProperty(d, window, property);
            XFlush(d);
            if (read == Connection::Piece::too_large) {
                answer.bytes.clear();
                answer.outcome = Outcome::too_large;
                return answer;
            }
            if (read == Connection::Piece::missing) continue;  // taken already: wait for the next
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
