/*
 * Turns parsed JSON values into C++ data, or into a failure whose text says what was found and
 * what was expected. The scalar, variant and record readers check the kind first and send
 * mismatches through `invalid_type` or `invalid_value`, which word the value with `unexpected` and
 * add its end position with `fail_at`. `read_record` drives the readers held in its `Field` list,
 * so nested records, lists and maps recurse through them, and an inner failure comes back
 * unchanged with the inner position.
 */
#include "json/decode.hpp"

#include <cstdio>

namespace pellora::json {

std::string describe(std::string message, Position at) {
    if (!at.known()) return message;
    return message + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

Failure fail_at(const Value& where, std::string message) { return fail(describe(std::move(message), where.end)); }

namespace {

// A string as messages quote it: in double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    // Unsigned, so bytes of 0x80 and above do not turn negative and fall under `c < 0x20`; UTF-8
    // sequences are copied byte by byte as they are.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[10];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Sign and magnitude stay apart, so even the lowest 64-bit value prints without being negated in a
// signed type.
std::string integer_text(const Value& v) { return (v.negative ? "-" : "") + std::to_string(v.magnitude); }

}  // namespace

std::string unexpected(const Value& found) {
    switch (found.kind) {
        case Kind::null: return "null";
        case Kind::boolean: return found.boolean ? "boolean `true`" : "boolean `false`";
        case Kind::integer: return "integer `" + integer_text(found) + "`";
        case Kind::number: return (found.integer_text ? "integer `" : "floating point `") + found.text + "`";
        case Kind::string: return "string " + quoted(found.text);
        case Kind::array: return "sequence";
        case Kind::object: return "map";
    }
    return "value";
}

Failure invalid_type(const Value& found, std::string_view expected) {
    return fail_at(found, "invalid type: " + unexpected(found) + ", expected " + std::string(expected));
}

Failure invalid_value(const Value& found, std::string_view expected) {
    return fail_at(found, "invalid value: " + unexpected(found) + ", expected " + std::string(expected));
}

std::string one_of(std::initializer_list<std::string_view> names) {
    auto quote = [](std::string_view name) { return "`" + std::string(name) + "`"; };
    if (names.size() == 0) return "there are no variants";
    if (names.size() == 1) return quote(*names.begin());
    if (names.size() == 2) return quote(*names.begin()) + " or " + quote(*(names.begin() + 1));
    std::string out = "one of ";
    bool first = true;
    for (auto name : names) {
        if (!first) out += ", ";
        out += quote(name);
        first = false;
    }
    return out;
}

Result<void> read_value(const Value& v, std::string& out) {
    if (v.kind != Kind::string) return invalid_type(v, "a string");
    out = v.text;
    return ok();
}

Result<void> read_value(const Value& v, bool& out) {
    if (v.kind != Kind::boolean) return invalid_type(v, "a boolean");
    out = v.boolean;
    return ok();
}

Result<void> check_integer(const Value& v, bool is_signed, std::uint64_t max_positive, std::uint64_t max_negative,
                           std::string_view name) {
    // A whole number too large for 64 bits arrives as `Kind::number` with `integer_text` set. Its
    // type is right and only its range is wrong, hence an invalid value; `443.0` falls to the next
    // line as an invalid type.
    if (v.kind == Kind::number && v.integer_text) return invalid_value(v, name);
    if (v.kind != Kind::integer) return invalid_type(v, name);
    // The two bounds differ for signed types: i8 passes 127 and 128, so -128 fits while 128 and
    // -129 do not.
    bool fits = v.negative ? is_signed && v.magnitude <= max_negative : v.magnitude <= max_positive;
    if (!fits) return invalid_value(v, name);
    return ok();
}

Result<std::size_t> read_variant(const Value& v, std::initializer_list<std::string_view> names) {
    auto index_of = [&](const std::string& word, Position at) -> Result<std::size_t> {
        std::size_t i = 0;
        for (auto name : names) {
            if (word == name) return i;
            ++i;
        }
        return fail(describe("unknown variant `" + word + "`, expected " + one_of(names), at));
    };
    if (v.kind == Kind::string) return index_of(v.text, v.end);
    if (v.kind == Kind::object) {
        if (v.members.size() != 1) return invalid_value(v, "map with a single key");
        const Member& only = v.members.front();
        // The key is checked before its value, so `{"Vault":1}` is refused for the name, and the
        // position is the key's end rather than the object's.
        auto index = index_of(only.key, only.key_end);
        if (!index) return index;
        if (!only.value.is_null()) return invalid_type(only.value, "unit variant");
        return index;
    }
    return invalid_type(v, "string or map");
}

Result<void> read_record(const Value& v, std::string_view description, std::initializer_list<Field> fields) {
    const std::size_t count = fields.size();
    // `seen` below has a fixed size, so this check must come before it is indexed.
    if (count > max_record_fields) return fail("a record reader names more than 64 members");
    if (v.kind == Kind::object) {
        bool seen[max_record_fields] = {};
        for (const Member& m : v.members) {
            std::size_t i = 0;
            for (const Field& f : fields) {
                if (f.name == m.key) break;
                ++i;
            }
            if (i == count) continue;  // a key the record does not know: skipped with its value
            if (seen[i]) return fail(describe("duplicate field `" + m.key + "`", m.key_end));
            seen[i] = true;
            // Writes straight into the caller's variable; fields read before a failure keep their
            // new values.
            if (auto r = (fields.begin() + i)->read(m.value); !r) return r;
        }
        // Runs after every member was read, so a bad or repeated member is reported ahead of a
        // missing one. The first absent field in list order is named.
        std::size_t i = 0;
        for (const Field& f : fields) {
            if (f.required && !seen[i]) return fail_at(v, "missing field `" + std::string(f.name) + "`");
            ++i;
        }
        return ok();
    }
    if (v.kind == Kind::array) {
        std::size_t i = 0;
        // A short array is accepted when the fields beyond its end are all optional, which is why
        // optional ones belong last.
        for (const Field& f : fields) {
            if (i < v.items.size()) {
                if (auto r = f.read(v.items[i]); !r) return r;
            } else if (f.required) {
                return fail_at(v, "invalid length " + std::to_string(v.items.size()) + ", expected " +
                                      std::string(description) + " with " + std::to_string(count) +
                                      (count == 1 ? " element" : " elements"));
            }
            ++i;
        }
        if (v.items.size() > count) {
            const Value& extra = v.items[count];
            // Read from a file, the reader stops at the first value too many; from a parsed value, it counts them.
            if (extra.start.known()) return fail(describe("trailing characters", extra.start));
            return fail("invalid length " + std::to_string(v.items.size()) + ", expected fewer elements in array");
        }
        return ok();
    }
    return invalid_type(v, description);
}

}  // namespace pellora::json
