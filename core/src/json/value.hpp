#pragma once
// json::Value: one JSON value as the strict reader (json/reader.hpp) read it, with the members of every object
// in the order written, duplicates kept, and where each value stood in the text. Decoders (json/decode.hpp)
// turn it into the program's records with the messages a strict reader gives; writers (json/writer.hpp) can
// write it back.
//
//   for (const auto& m : value.members) { m.key; m.value; }   // document order, duplicates kept
//   value.items[0]; value.text; value.kind == json::Kind::string
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::json {

// A place in the text: line and column (in bytes) counted from 1. Line 0 means the value was not read from a
// file (a command's arguments), and messages about it carry no position.
struct Position {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    bool known() const { return line != 0; }
    bool operator==(const Position&) const = default;
};

enum class Kind : std::uint8_t {
    null,
    boolean,
    integer,  // a whole number within the 64-bit ranges: `negative` and `magnitude`
    number,   // any other number (fraction, exponent, or an integer past 64 bits): `number` and its text
    string,
    array,
    object,
};

struct Member;

struct Value {
    Kind kind = Kind::null;
    bool boolean = false;
    bool negative = false;        // integer: below zero
    bool integer_text = false;    // number: written as a whole number too large for 64 bits
    std::uint64_t magnitude = 0;  // integer: the absolute value
    double number = 0;            // number: its value
    std::string text;             // string: the text (UTF-8); number: the number as written
    std::vector<Value> items;     // array: the elements
    std::vector<Member> members;  // object: the members in document order, duplicates kept
    Position start;               // the value's first character
    Position end;                 // the value's last character

    bool is_null() const { return kind == Kind::null; }
    bool is_object() const { return kind == Kind::object; }
    bool is_array() const { return kind == Kind::array; }
    bool is_string() const { return kind == Kind::string; }

    // The value of the last member with this key, or null when there is none.
    const Value* find(std::string_view key) const;

    static Value make_string(std::string text);
    static Value make_integer(std::int64_t number);
    static Value make_unsigned(std::uint64_t number);
    static Value make_bool(bool value);
};

struct Member {
    std::string key;
    Position key_end;  // the key's closing quotation mark
    Value value;
};

}  // namespace pellora::json
