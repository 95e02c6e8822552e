#pragma once
// Writing JSON text: the pretty form of the store files and the compact form of answers and sealed plaintexts.
//
//   json::Writer w(json::Layout::pretty);
//   w.begin_object();
//   w.key("entries").begin_array();
//   for (const Entry& e : entries)
//       w.begin_object().member("id", e.id).member("port", e.port).member("present", true).end_object();
//   w.end_array();
//   w.end_object();
//   std::string text = w.take();
//
// Pretty: two blanks of indent per level, `"key": value`, one member or element per line, [] and {} when empty,
// line feeds only, no line feed at the end. Compact: no whitespace at all. Members come out in the order they
// are written. Strings escape `"` and `\`, write \b \t \n \f \r, other characters below 0x20 as \u00xx (lower
// case), and everything else as its UTF-8 bytes. Text that is not valid UTF-8 never makes the writer fail:
// each ill-formed sequence (its longest invalid start, at least one byte) is written as U+FFFD.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace pellora::json {

enum class Layout { compact, pretty };

class Writer {
public:
    explicit Writer(Layout layout = Layout::compact) : pretty_(layout == Layout::pretty) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view name);

    Writer& string(std::string_view text);
    Writer& string(const char* text) { return string(std::string_view(text)); }
    Writer& boolean(bool value);
    Writer& null();
    template <std::integral I>
    requires(!std::same_as<I, bool>) Writer& number(I value) {
        if constexpr (std::is_signed_v<I>)
            return signed_number(value);
        else
            return unsigned_number(value);
    }
    Writer& number(double value);   // shortest text that reads back the same; non-finite numbers as null
    Writer& value(const Value& v);  // a parsed value, members in their order, duplicates included
    // A text, number or boolean that may be missing: null when it is.
    template <class T>
    Writer& value_or_null(const std::optional<T>& v) {
        if (!v) return null();
        if constexpr (std::same_as<T, bool>)
            return boolean(*v);
        else if constexpr (std::integral<T>)
            return number(*v);
        else
            return string(*v);
    }

    // key(name) followed by the value.
    Writer& member(std::string_view name, std::string_view text) { return key(name).string(text); }
    Writer& member(std::string_view name, const char* text) { return key(name).string(text); }
    Writer& member(std::string_view name, const std::string& text) { return key(name).string(text); }
    Writer& member(std::string_view name, bool flag) { return key(name).boolean(flag); }
    template <std::integral I>
    requires(!std::same_as<I, bool>) Writer& member(std::string_view name, I n) { return key(name).number(n); }

    template <class T>
    Writer& member(std::string_view name, const std::optional<T>& v) {
        return key(name).value_or_null(v);
    }

    // Room for this many bytes of text in all, so that a long text is not copied again each time it outgrows its
    // room.
    void reserve(std::size_t bytes) { out_.reserve(bytes); }

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    Writer& signed_number(std::int64_t value);
    Writer& unsigned_number(std::uint64_t value);
    void before_value();
    void open(char bracket);
    void close(char bracket);
    void new_line();

    bool pretty_;
    bool after_key_ = false;
    std::vector<std::uint32_t> counts_;  // members or elements written so far, per open container
    std::string out_;
};

// Appends `text` as a JSON string (quotes included) by the rules above.
void append_string(std::string& out, std::string_view text);

// Whole-value conveniences.
std::string to_compact(const Value& v);
std::string to_pretty(const Value& v);

}  // namespace pellora::json
