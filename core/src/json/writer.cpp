#include "json/writer.hpp"

#include <charconv>
#include <cmath>

namespace pellora::json {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 with `bad` set to the length of its
// longest invalid start (the bytes that one U+FFFD stands for).
std::size_t utf8_sequence(std::string_view s, std::size_t& bad) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = b(0);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;          // no overlong forms
        if (lead == 0xED) high = 0x9F;         // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;          // no overlong forms
        if (lead == 0xF4) high = 0x8F;         // nothing past U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
        if (i >= s.size() || b(i) < lo || b(i) > hi) {
            bad = i;
            return 0;
        }
    }
    return length;
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        // Copy the run of bytes that need nothing in one go.
        std::size_t run = i;
        while (run < text.size()) {
            unsigned char c = static_cast<unsigned char>(text[run]);
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
            ++run;
        }
        out.append(text, i, run - i);
        i = run;
        if (i == text.size()) break;

        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t bad = 0;
            std::size_t length = utf8_sequence(text.substr(i), bad);
            if (length) {
                out.append(text, i, length);
                i += length;
            } else {
                out.append(replacement);
                i += bad;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0x0f]);
        }
        ++i;
    }
    out.push_back('"');
}

void Writer::new_line() {
    out_.push_back('\n');
    out_.append(counts_.size() * 2, ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (counts_.empty()) return;
    if (counts_.back()++ > 0) out_.push_back(',');
    if (pretty_) new_line();
}

void Writer::open(char bracket) {
    before_value();
    out_.push_back(bracket);
    counts_.push_back(0);
}

void Writer::close(char bracket) {
    std::uint32_t written = counts_.back();
    counts_.pop_back();
    if (pretty_ && written > 0) new_line();
    out_.push_back(bracket);
}

Writer& Writer::begin_object() { open('{'); return *this; }
Writer& Writer::end_object() { close('}'); return *this; }
Writer& Writer::begin_array() { open('['); return *this; }
Writer& Writer::end_array() { close(']'); return *this; }

Writer& Writer::key(std::string_view name) {
    before_value();
    append_string(out_, name);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
    return *this;
}

Writer& Writer::string(std::string_view text) {
    before_value();
    append_string(out_, text);
    return *this;
}

Writer& Writer::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

Writer& Writer::signed_number(std::int64_t value) {
    before_value();
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    out_.append(buf, end);
    return *this;
}

Writer& Writer::unsigned_number(std::uint64_t value) {
    before_value();
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    out_.append(buf, end);
    return *this;
}

Writer& Writer::number(double value) {
    if (!std::isfinite(value)) return null();
    before_value();
    char buf[32];
    auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    out_.append(buf, end);
    return *this;
}

Writer& Writer::value(const Value& v) {
    switch (v.kind) {
        case Kind::null: return null();
        case Kind::boolean: return boolean(v.boolean);
        case Kind::integer:
            if (v.negative) {
                before_value();
                out_ += "-" + std::to_string(v.magnitude);
                return *this;
            }
            return unsigned_number(v.magnitude);
        case Kind::number:
            if (v.text.empty()) return number(v.number);
            before_value();
            out_ += v.text;  // the number exactly as it was written
            return *this;
        case Kind::string: return string(v.text);
        case Kind::array:
            begin_array();
            for (const Value& item : v.items) value(item);
            return end_array();
        case Kind::object:
            begin_object();
            for (const Member& m : v.members) {
                key(m.key);
                value(m.value);
            }
            return end_object();
    }
    return *this;
}

std::string to_compact(const Value& v) {
    Writer w(Layout::compact);
    w.value(v);
    return w.take();
}

std::string to_pretty(const Value& v) {
    Writer w(Layout::pretty);
    w.value(v);
    return w.take();
}

}  // namespace pellora::json
