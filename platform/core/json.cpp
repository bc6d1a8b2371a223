#include <platform/json.hpp>

#include "json_reader.hpp"

#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace platform {

namespace json_reader {

namespace {

using String = Json::string_t;
using Members = std::vector<std::pair<String, Json>>;

// Keyed SipHash-1-3 with a key drawn once per process: a page cannot choose keys that all
// fall into one bucket of the table below, or into one of the fast reader's.
class KeyHash {
public:
    KeyHash() {
        std::random_device device;
        k0_ = (std::uint64_t(device()) << 32) ^ device();
        k1_ = (std::uint64_t(device()) << 32) ^ device();
    }

    std::uint64_t operator()(std::string_view data) const {
        std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0_, v1 = 0x646f72616e646f6dULL ^ k1_;
        std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0_, v3 = 0x7465646279746573ULL ^ k1_;
        auto round = [&] {
            v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
            v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
            v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
            v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
        };
        const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
        std::size_t whole = data.size() & ~std::size_t(7);
        for (std::size_t i = 0; i < whole; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes + i, 8);
            v3 ^= word, round(), v0 ^= word;
        }
        std::uint64_t last = std::uint64_t(data.size()) << 56;
        for (std::size_t i = whole; i < data.size(); ++i) last |= std::uint64_t(bytes[i]) << (8 * (i - whole));
        v3 ^= last, round(), v0 ^= last;
        v2 ^= 0xff;
        round(), round(), round();
        return v0 ^ v1 ^ v2 ^ v3;
    }

private:
    static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
    std::uint64_t k0_, k1_;
};

const KeyHash& siphash() {
    static const KeyHash hash;
    return hash;
}

// The keys of one object being read, found in constant time: a scan while the object is
// small, then an open-addressed table of member positions with their hashes, so that probing
// and growing rarely touch the members themselves (ordered_json's own lookup and insertion
// are linear scans, so the object is built from the vector once it is complete).
class KeyIndex {
public:
    bool contains(const Members& members, std::string_view key) {
        if (slots_.empty()) {
            for (const auto& member : members)
                if (member.first == key) return true;
            return false;
        }
        pending_hash_ = hash_of(key);
        auto mask = slots_.size() - 1;
        for (auto at = pending_hash_ & mask;; at = (at + 1) & mask) {
            auto slot = slots_[at];
            if (slot == 0) return false;
            if (slot >> 32 == pending_hash_ && members[(slot & 0xFFFFFFFF) - 1].first == key) return true;
        }
    }

    // The member that contains() last looked for was just added.
    void added(const Members& members) {
        if (slots_.empty()) {
            if (members.size() <= kScanLimit) return;
            slots_.assign(64, 0);
            for (std::size_t i = 0; i < members.size(); ++i) place(hash_of(members[i].first), i);
            return;
        }
        if (members.size() * 2 > slots_.size()) {
            std::vector<std::uint64_t> old(slots_.size() * 2, 0);
            old.swap(slots_);
            for (auto slot : old)
                if (slot != 0) place(static_cast<std::uint32_t>(slot >> 32), (slot & 0xFFFFFFFF) - 1);
        }
        place(pending_hash_, members.size() - 1);
    }

private:
    static constexpr std::size_t kScanLimit = 16;

    static std::uint32_t hash_of(std::string_view key) { return static_cast<std::uint32_t>(siphash()(key)); }
    void place(std::uint32_t hash, std::size_t index) {
        auto mask = slots_.size() - 1;
        auto at = hash & mask;
        while (slots_[at] != 0) at = (at + 1) & mask;
        slots_[at] = (std::uint64_t(hash) << 32) | (index + 1);
    }

    std::vector<std::uint64_t> slots_;  // hash << 32 | (member position + 1); 0 is free
    std::uint32_t pending_hash_ = 0;
};

struct Frame {
    bool is_object = false;
    Json::array_t elements;
    Members members;
    KeyIndex index;
    String key;         // the member whose value is being read
    bool drop = false;  // that member's key was repeated: its value is not kept
};

// Builds the document from the reader's events: no recursion, every value moved into place.
class Builder {
public:
    explicit Builder(bool member_faults) : member_faults_(member_faults) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool value) { return put(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
    bool number_float(Json::number_float_t value, const String&) { return put(Json(value)); }
    bool string(String& value) { return put(Json(std::move(value))); }
    bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }

    bool key(String& key) {
        auto& frame = stack_.back();
        frame.key = std::move(key);
        frame.drop = false;
        if (!frame.index.contains(frame.members, frame.key)) return true;
        std::string message = "duplicate field `" + frame.key + "`";
        // A fault below a member of the top-level object belongs to that member alone.
        if (!member_faults_ || stack_.size() < 2 || !stack_.front().is_object) return refuse(std::move(message));
        faults_.try_emplace(stack_.front().key, std::move(message));
        frame.drop = true;
        return true;
    }

    bool end_object() {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        Json value(Json::value_t::object);
        auto& object = value.get_ref<Json::object_t&>();
        object.reserve(frame.members.size());
        // The vector's own insertion: the keys are known to be unique.
        for (auto& [key, member] : frame.members) object.emplace_back(std::move(key), std::move(member));
        return put(std::move(value));
    }

    bool end_array() {
        Json value(Json::value_t::array);
        value.get_ref<Json::array_t&>() = std::move(stack_.back().elements);
        stack_.pop_back();
        return put(std::move(value));
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        return refuse(error.what());
    }

    const std::string& error() const { return error_; }
    Json& root() { return root_; }
    std::map<std::string, std::string, std::less<>>& faults() { return faults_; }

private:
    bool open(bool is_object) {
        if (stack_.size() >= kMaxJsonDepth)
            return refuse("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        auto& frame = stack_.emplace_back();
        frame.is_object = is_object;
        return true;
    }

    bool put(Json&& value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return true;
        }
        auto& frame = stack_.back();
        if (!frame.is_object) {
            frame.elements.push_back(std::move(value));
        } else if (!frame.drop) {
            frame.members.emplace_back(std::move(frame.key), std::move(value));
            frame.index.added(frame.members);
        }
        return true;
    }

    bool refuse(std::string text) {
        if (error_.empty()) error_ = std::move(text);
        return false;
    }

    bool member_faults_;
    std::vector<Frame> stack_;
    Json root_;
    std::string error_;
    std::map<std::string, std::string, std::less<>> faults_;
};

} // namespace

std::uint64_t key_hash(std::string_view key) { return siphash()(key); }

Result<JsonDocument> read_full(std::string_view text, bool member_faults) {
    Builder builder(member_faults);
    bool parsed =
        Json::sax_parse(text.data(), text.data() + text.size(), &builder, Json::input_format_t::json, true, false);
    if (!parsed) return fail(builder.error().empty() ? "invalid JSON" : builder.error());
    // nlohmann's lexer takes a NUL byte for the end of the input, and whatever follows it is
    // never read. Before the value's end a NUL fails the parse above, so a NUL in a text that
    // parsed is trailing input.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return fail("unexpected NUL byte at offset " + std::to_string(nul) + " after the JSON value");
    return JsonDocument{std::move(builder.root()), std::move(builder.faults())};
}

} // namespace json_reader

// Page commands are written by JSON.stringify: valid, with no key repeated. The fast reader
// takes those; what it leaves is read again in full, which refuses and names the fault.
Result<Json> parse_json_strict(std::string_view text) {
    if (auto value = json_reader::read_fast(text)) return std::move(*value);
    auto document = NALVO_TRY(json_reader::read_full(text, false));
    return std::move(document.value);
}

Result<JsonDocument> parse_json_document(std::string_view text) {
    if (auto value = json_reader::read_fast(text)) return JsonDocument{std::move(*value), {}};
    return json_reader::read_full(text, true);
}

std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

} // namespace platform
