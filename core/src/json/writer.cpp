/*
 * Builds JSON text in one string, with a stack that holds a count for each open container. Values
 * and keys first pass through before_value, which reads the top count to decide on a comma and, in
 * the pretty layout, a line break. A key sets a flag that lets its value follow without either.
 * Callers must pair each begin with its end and write a key before each value of an object, as the
 * calls are written out in the order they come.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>

#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace pellora::json {

void append_string(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        // Copy the run of bytes that need nothing in one go.
        std::size_t run = i;
        while (run < text.size()) {
            unsigned char c = static_cast<unsigned char>(text[run]);
            // The run stops at a control character, a quotation mark, a backslash or any non-ASCII
            // byte; 0x7f is copied as it is.
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
            ++run;
        }
        out.append(text, i, run - i);
        i = run;
        if (i == text.size()) break;

        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // The step covers one whole character or one ill-formed start, so E2 82 at the end of
            // the text gives one mark and C0 AF gives two.
            const auto step = text::step_utf8(text.substr(i));
            if (step.well_formed) {
                out.append(text, i, step.length);
            } else {
                out.append(text::replacement_character);
            }
            i += step.length;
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
            default: out += "\\u00"; text::append_hex(out, c);
        }
        ++i;
    }
    out.push_back('"');
}

void Writer::new_line() {
    out_.push_back('\n');
    // The depth is the number of open containers, which is why close pops its count first: the
    // bracket then lines up with its parent's level.
    out_.append(counts_.size() * 2, ' ');
}

// A member is counted once, at its key. For {"a":1,"b":2}, key a finds the count 0 and writes no
// comma, the value 1 only clears the flag, and key b finds the count 1 and writes the comma.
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
    // Must come before the push, so that the container is counted in its parent and not in itself.
    before_value();
    out_.push_back(bracket);
    counts_.push_back(0);
}

void Writer::close(char bracket) {
    // There must be an open container here. A count of 0 keeps the closing bracket on the same
    // line, giving {} or [].
    std::uint32_t written = counts_.back();
    counts_.pop_back();
    if (pretty_ && written > 0) new_line();
    out_.push_back(bracket);
}

Writer& Writer::begin_object() {
    open('{');
    return *this;
}
Writer& Writer::end_object() {
    close('}');
    return *this;
}
Writer& Writer::begin_array() {
    open('[');
    return *this;
}
Writer& Writer::end_array() {
    close(']');
    return *this;
}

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
    // The longest 64-bit values take 20 characters, sign included, so the buffer cannot run out.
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
    // Tested before before_value, because null() calls it too and a second call would add a stray
    // comma.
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
            // Sign and magnitude are joined as text, since a magnitude of 2^63 has no positive
            // signed 64-bit counterpart.
            if (v.negative) {
                before_value();
                out_ += "-" + std::to_string(v.magnitude);
                return *this;
            }
            return unsigned_number(v.magnitude);
        case Kind::number:
            // The text is preferred because the double may have lost digits.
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
