// A small XML 1.0 reader for toast documents: elements, attributes, text, the predefined
// and numeric entities, comments; it refuses characters XML forbids and any malformed text.
#include <platform/utf8.hpp>
#include <platform/winrt_toast.hpp>

#include "emulation_state.hpp"

namespace platform::winrt {

namespace {

// XML's Char set: tab, newline, carriage return, and the ranges that leave out surrogates, U+FFFE
// and U+FFFF.
bool allowed_char(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// A loose name rule. Letters, ':' and '_' may start a name; digits, '-', '.' and U+00B7 may
// follow; any code point from U+00C0 up is accepted in any position.
bool name_char(char32_t c, bool first) {
    if (c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0xC0) return true;
    return !first && (c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7);
}

class Reader {
public:
    explicit Reader(std::u32string text) : text_(std::move(text)) {}

    // The whole text is screened for forbidden characters first, so the parse below never meets
    // one. Then come comments and space, an optional declaration skipped unread up to '?>',
    // exactly one root element, and after it nothing but comments and space.
    HRESULT document(XmlNode& root) {
        for (char32_t c : text_)
            if (!allowed_char(c)) return WC_E_XMLCHARACTER;
        skip_misc();
        if (at(U"<?xml")) {
            auto end = text_.find(U"?>", pos_);
            if (end == std::u32string::npos) return WC_E_SYNTAX;
            pos_ = end + 2;
            skip_misc();
        }
        if (!element(root)) return WC_E_SYNTAX;
        skip_misc();
        return pos_ == text_.size() ? S_OK : WC_E_SYNTAX;
    }

private:
    bool at(std::u32string_view s) const { return text_.compare(pos_, s.size(), s) == 0; }
    bool done() const { return pos_ >= text_.size(); }
    void skip_space() {
        while (!done() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r' || text_[pos_] == '\n'))
            ++pos_;
    }
    // An unclosed comment stops the skipping with pos_ still on '<!--', so the element or end
    // check that follows reports a syntax error.
    void skip_misc() {
        for (;;) {
            skip_space();
            if (at(U"<!--")) {
                auto end = text_.find(U"-->", pos_ + 4);
                if (end == std::u32string::npos) return;
                pos_ = end + 3;
                continue;
            }
            return;
        }
    }
    bool name(std::string& out) {
        std::size_t start = pos_;
        while (!done() && name_char(text_[pos_], pos_ == start)) ++pos_;
        if (pos_ == start) return false;
        out = utf8::encode(std::u32string_view(text_).substr(start, pos_ - start));
        return true;
    }
    // Character data up to `stop`, entities resolved.
    bool chars(char32_t stop, std::string& out) {
        std::u32string value;
        // Reaching the end of the text before stop still succeeds; the callers check done()
        // themselves.
        while (!done() && text_[pos_] != stop) {
            char32_t c = text_[pos_];
            // A raw '<' may not appear in text or in an attribute value.
            if (c == '<') return false;
            if (c != '&') {
                value.push_back(c);
                ++pos_;
                continue;
            }
            auto end = text_.find(';', pos_);
            if (end == std::u32string::npos) return false;
            auto entity = utf8::encode(std::u32string_view(text_).substr(pos_ + 1, end - pos_ - 1));
            pos_ = end + 1;
            if (entity == "amp") value.push_back('&');
            else if (entity == "lt") value.push_back('<');
            else if (entity == "gt") value.push_back('>');
            else if (entity == "quot") value.push_back('"');
            else if (entity == "apos") value.push_back('\'');
            else if (entity.size() > 1 && entity[0] == '#') {
                bool hex = entity[1] == 'x';
                auto digits = entity.substr(hex ? 2 : 1);
                // At most eight digits keep stoul within range, and allowed_char then refuses 0
                // and the other forbidden values. '&#x41;' gives 'A', while '&#X41;' fails because
                // 'X' is not a decimal digit.
                if (digits.empty() || digits.size() > 8 ||
                    digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
                    return false;
                auto code = static_cast<char32_t>(std::stoul(digits, nullptr, hex ? 16 : 10));
                if (!allowed_char(code)) return false;
                value.push_back(code);
            } else {
                // Any other named entity, such as '&nbsp;', is refused.
                return false;
            }
        }
        out = utf8::encode(value);
        return true;
    }
    bool element(XmlNode& node) {
        if (!at(U"<")) return false;
        ++pos_;
        if (!name(node.name)) return false;
        for (;;) {
            // Every attribute must follow whitespace: in '<a b="1"c="2">' the parse fails at 'c',
            // because nothing separates it from the previous value.
            bool spaced =
                !done() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r' || text_[pos_] == '\n');
            skip_space();
            if (at(U"/>")) {
                pos_ += 2;
                return true;
            }
            if (at(U">")) {
                ++pos_;
                break;
            }
            if (!spaced) return false;
            std::string key, value;
            if (!name(key)) return false;
            skip_space();
            if (!at(U"=")) return false;
            ++pos_;
            skip_space();
            if (done() || (text_[pos_] != '"' && text_[pos_] != '\'')) return false;
            char32_t quote = text_[pos_++];
            // The value runs to the matching quote, so the other kind of quote may appear inside
            // it.
            if (!chars(quote, value) || done()) return false;
            ++pos_;
            // A repeated attribute name makes the element invalid.
            for (const auto& [known, ignored] : node.attributes)
                if (known == key) return false;
            node.attributes.emplace_back(std::move(key), std::move(value));
        }
        for (;;) {
            if (done()) return false;
            if (at(U"</")) {
                pos_ += 2;
                std::string closing;
                // The closing tag must repeat the name exactly; space is allowed before its '>'
                // but not after '</'.
                if (!name(closing) || closing != node.name) return false;
                skip_space();
                if (!at(U">")) return false;
                ++pos_;
                return true;
            }
            if (at(U"<!--")) {
                auto end = text_.find(U"-->", pos_ + 4);
                if (end == std::u32string::npos) return false;
                pos_ = end + 3;
                continue;
            }
            if (at(U"<")) {
                XmlNode child;
                if (!element(child)) return false;
                node.children.push_back(std::move(child));
                continue;
            }
            // Any other run of characters, whitespace between elements included, becomes a child
            // with an empty name that holds the decoded text.
            XmlNode text;
            if (!chars('<', text.text)) return false;
            node.children.push_back(std::move(text));
        }
    }

    std::u32string text_;
    std::size_t pos_ = 0;
};

} // namespace

// Nodes with an empty name are text. An element's text is its descendants' text joined in document
// order, so <text>a<b>c</b></text> gives 'ac'.
std::string XmlNode::inner_text() const {
    if (name.empty()) return text;
    std::string out;
    for (const auto& child : children) out += child.inner_text();
    return out;
}

HResult<std::shared_ptr<XmlDocument>> XmlDocument::Activate() {
    // Creating a document can be made to fail under the name 'XmlDocument'.
    if (auto hr = emulation::injected_failure("XmlDocument")) return std::unexpected(*hr);
    return std::make_shared<XmlDocument>();
}

HRESULT XmlDocument::LoadXml(const std::string& xml) {
    if (auto hr = emulation::injected_failure("LoadXml")) return *hr;
    // The HSTRING is UTF-16: text that is not valid UTF-8 could not have been passed.
    if (!utf8::is_valid(xml)) return E_INVALIDARG;
    XmlNode root;
    Reader reader(utf8::decode_lossy(xml));
    // On any failure the previously loaded root and loaded_ stay as they were.
    if (auto hr = reader.document(root); FAILED(hr)) return hr;
    root_ = std::move(root);
    loaded_ = true;
    return S_OK;
}

} // namespace platform::winrt
