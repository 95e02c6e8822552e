#pragma once
// Decoding json::Value trees into the program's records, with the messages of a strict reader:
//   "missing field `store`", "duplicate field `id`", "invalid type: null, expected a string",
//   "invalid value: integer `65536`, expected u16", "invalid length 4, expected struct Entry with 6 elements",
//   "unknown variant `Vault`, expected one of `none`, `credman`, `vault`", "trailing characters".
// Values read from a file add " at line L column C"; values of a command's arguments (Source::arguments) do not.
//
// A record reader lists its members in declaration order; required ones must be there, optional ones keep the
// value they had (set the default first). Keys it does not name are skipped. The array form of a record is read
// too. Give a record type a `read_value` overload in its own namespace and it works inside lists, maps and
// other records:
//
//   Result<void> read_value(const json::Value& v, Place& out) {
//       return json::read_record(v, "struct Place", {json::field("x", out.x), json::field("y", out.y),
//                                                     json::field("w", out.w), json::field("h", out.h)});
//   }
//   Result<void> read_value(const json::Value& v, Settings& out) {
//       out = Settings{};  // the defaults
//       return json::read_record(v, "struct Settings", {json::optional_field("default_store", out.default_store),
//                                                        json::optional_field("last_ports", out.last_ports), …});
//   }
//   Result<void> read_value(const json::Value& v, Store& out) {
//       auto index = json::read_variant(v, {"none", "credman", "vault"});
//       if (!index) return index.failure();
//       out = static_cast<Store>(*index);
//       return ok();
//   }
//
// Readers exist for std::string, bool, every integer type (range-checked: u16, i32, u64, …), std::vector<T>
// ("a sequence"), std::map<std::string, T> ("a map"; a key given twice keeps the later value) and
// std::optional<T> (null is no value). Null is never taken for a default anywhere else.
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "result/result.hpp"

namespace pellora::json {

// ---- messages ----

// The message, with " at line L column C" when the place is known.
std::string describe(std::string message, Position at);
// A failure about a value, placed at its end.
Failure fail_at(const Value& where, std::string message);
// What was found, as messages name it: null, boolean `true`, integer `5`, floating point `1.5`,
// string "abc", sequence, map.
std::string unexpected(const Value& found);
Failure invalid_type(const Value& found, std::string_view expected);
Failure invalid_value(const Value& found, std::string_view expected);
// The expected part of an unknown-variant message: `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string one_of(std::initializer_list<std::string_view> names);

// ---- plain values ----

Result<void> read_value(const Value& v, std::string& out);
Result<void> read_value(const Value& v, bool& out);

// The name an integer type has in messages: u8, u16, u32, u64, i8, i16, i32, i64.
template <std::integral I>
std::string integer_name() {
    return std::string(std::is_signed_v<I> ? "i" : "u") + std::to_string(sizeof(I) * 8);
}

// Whether a value is a whole number within the given bounds; else the failure to give.
Result<void> check_integer(const Value& v, bool is_signed, std::uint64_t max_positive, std::uint64_t max_negative,
                           std::string_view name);

template <std::integral I>
requires(!std::same_as<I, bool>) Result<void> read_value(const Value& v, I& out) {
    constexpr std::uint64_t max_positive = static_cast<std::uint64_t>(std::numeric_limits<I>::max());
    constexpr std::uint64_t max_negative =
        std::is_signed_v<I> ? static_cast<std::uint64_t>(-(std::numeric_limits<I>::min() + 1)) + 1 : 0;
    if (auto fits = check_integer(v, std::is_signed_v<I>, max_positive, max_negative, integer_name<I>()); !fits)
        return fits;
    out = v.negative ? static_cast<I>(0 - static_cast<std::int64_t>(v.magnitude - 1) - 1) : static_cast<I>(v.magnitude);
    return ok();
}

// A unit variant: a string naming one of `names`, or an object with that name as its only key and null as its
// value. Gives the index of the name.
Result<std::size_t> read_variant(const Value& v, std::initializer_list<std::string_view> names);

// ---- containers ----

template <class T>
Result<void> read_value(const Value& v, std::vector<T>& out) {
    if (v.kind != Kind::array) return invalid_type(v, "a sequence");
    out.clear();
    out.reserve(v.items.size());
    for (const Value& item : v.items) {
        T element{};
        if (auto r = read_value(item, element); !r) return r;
        out.push_back(std::move(element));
    }
    return ok();
}

template <class T>
Result<void> read_value(const Value& v, std::map<std::string, T>& out) {
    if (v.kind != Kind::object) return invalid_type(v, "a map");
    out.clear();
    for (const Member& m : v.members) {
        T element{};
        if (auto r = read_value(m.value, element); !r) return r;
        out.insert_or_assign(m.key, std::move(element));
    }
    return ok();
}

template <class T>
Result<void> read_value(const Value& v, std::optional<T>& out) {
    if (v.kind == Kind::null) {
        out.reset();
        return ok();
    }
    T inner{};
    if (auto r = read_value(v, inner); !r) return r;
    out = std::move(inner);
    return ok();
}

// A string read straight into a holder made from its text (a password's), with no plain copy of the text
// between the value and the holder. For a T or a std::optional<T> (null is no value).
template <class T>
Result<void> read_text_into(const Value& v, T& out) {
    if (v.kind != Kind::string) return invalid_type(v, "a string");
    out = T(std::string_view(v.text));
    return ok();
}
template <class T>
Result<void> read_text_into(const Value& v, std::optional<T>& out) {
    if (v.kind == Kind::null) {
        out.reset();
        return ok();
    }
    if (v.kind != Kind::string) return invalid_type(v, "a string");
    out.emplace(std::string_view(v.text));
    return ok();
}
// read_text_into as a field's reader: json::optional_field("password", out.password, json::TextInto{}).
struct TextInto {
    template <class T>
    Result<void> operator()(const Value& v, T& out) const {
        return read_text_into(v, out);
    }
};

// ---- records ----

// One member of a record: its key, whether it must be given, and how its value is read.
struct Field {
    std::string_view name;
    bool required;
    std::function<Result<void>(const Value&)> read;
};

template <class T>
Field field(std::string_view name, T& out) {
    return Field{name, true, [&out](const Value& v) { return read_value(v, out); }};
}
template <class T>
Field optional_field(std::string_view name, T& out) {
    return Field{name, false, [&out](const Value& v) { return read_value(v, out); }};
}
// With a reader of its own: Result<void>(const Value&, T&).
template <class T, class Reader>
Field field(std::string_view name, T& out, Reader reader) {
    return Field{name, true, [&out, reader](const Value& v) { return reader(v, out); }};
}
template <class T, class Reader>
Field optional_field(std::string_view name, T& out, Reader reader) {
    return Field{name, false, [&out, reader](const Value& v) { return reader(v, out); }};
}

inline constexpr std::size_t max_record_fields = 64;

// Reads an object (members by key, in any order) or an array (values in the fields' order) into the fields.
// `description` is what messages call the record: "struct Entry", "struct variant Owner::Entry".
Result<void> read_record(const Value& v, std::string_view description, std::initializer_list<Field> fields);

// ---- whole values ----

// The reader a type has: its read_value overload, found in the type's own namespace.
struct ReadValue {
    template <class T>
    Result<void> operator()(const Value& v, T& out) const {
        return read_value(v, out);
    }
};

// A value read into a fresh T, or the reader's failure unchanged (a command's argument, a record in a list).
template <class T, class Reader = ReadValue>
Result<T> decode(const Value& v, Reader reader = {}) {
    T out{};
    if (auto read = reader(v, out); !read) return read.failure();
    return out;
}

// A file's text parsed by the strict reader and read into a T in one step: the parser's failure or the
// reader's, unchanged. `done`, when given, gets the parsed tree once it has been read, whether the reading
// succeeded or not (a text that holds secrets wipes its strings there).
template <class T, class Reader = ReadValue>
Result<T> parse_as(std::string_view text, Reader reader = {}, void (*done)(Value&) = nullptr) {
    auto parsed = parse(text);
    if (!parsed) return parsed.failure();
    T out{};
    auto read = reader(*parsed, out);
    if (done) done(*parsed);
    if (!read) return read.failure();
    return out;
}

}  // namespace pellora::json
