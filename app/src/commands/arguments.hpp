#pragma once
// The four argument readers. Each argument of a command is the member of the argument object under its key
// (matched exactly); a reader gives the decoded value, or the reason it is refused, which the dispatcher puts
// into the frame "invalid args `{key}` for command `{command}`: {reason}".
//
//   Text<"url">              a JSON string, required
//   OptionalText<"entryId">  a JSON string; absent and null both mean none
//   SecretText<"master">     a JSON string, required, held as a cred::Secret (a password or a passphrase),
//                            which overwrites it when it goes
//   Flag<"withPasswords">    true or false, required
//   Value<"req", Open>       the member's JSON value read by the type's `read_value` (json/decode.hpp), so its
//                            reasons are the record's ("invalid type: …, expected struct Open", "missing field
//                            `address`", …); the key must be there, and what null means is the type's affair.
//                            Value<"req", json::Value> passes the value on as it came.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command.hpp"
#include "cred/secret.hpp"
#include "json/decode.hpp"

namespace pellora::commands {

// An argument key as a template argument, so that a table line names its keys where it names its readers.
template <std::size_t N>
struct Key {
    char text[N]{};
    constexpr Key(const char (&literal)[N]) { std::copy_n(literal, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// A call's arguments as the page sent them: the argument object as the strict reader read it, or the reader's
// reason when the text could not be read at all (a lone surrogate in a password, say). Then no argument can be
// told apart from the others, and the first one the command reads is refused with that reason.
struct Arguments {
    json::Value value;
    std::string unreadable;  // empty when the text was read
};

// Reads the argument text of a call.
Arguments read_arguments(std::string_view text);

// The member under the key, or nothing when the key is absent or the arguments are not a JSON object (then
// every argument counts as absent).
const json::Value* member_of(const json::Value& arguments, std::string_view key);

std::string missing_key(std::string_view command, std::string_view key);

template <Key K>
struct Text {
    using type = std::string;
    static constexpr std::string_view key = K.view();
    static Result<type> read(const json::Value* member, std::string_view command) {
        if (!member) return fail(missing_key(command, key));
        type text;
        if (auto read = json::read_value(*member, text); !read) return read.failure();
        return text;
    }
};

template <Key K>
struct SecretText {
    using type = cred::Secret;
    static constexpr std::string_view key = K.view();
    static Result<type> read(const json::Value* member, std::string_view command) {
        if (!member) return fail(missing_key(command, key));
        type secret;
        if (auto read = json::read_text_into(*member, secret); !read) return read.failure();
        return secret;
    }
};

template <Key K>
struct OptionalText {
    using type = std::optional<std::string>;
    static constexpr std::string_view key = K.view();
    static Result<type> read(const json::Value* member, std::string_view) {
        type text;
        if (!member) return text;
        if (auto read = json::read_value(*member, text); !read) return read.failure();
        return text;
    }
};

template <Key K>
struct Flag {
    using type = bool;
    static constexpr std::string_view key = K.view();
    static Result<type> read(const json::Value* member, std::string_view command) {
        if (!member) return fail(missing_key(command, key));
        bool flag = false;
        if (auto read = json::read_value(*member, flag); !read) return read.failure();
        return flag;
    }
};

template <Key K, class T>
struct Value {
    using type = T;
    static constexpr std::string_view key = K.view();
    static Result<type> read(const json::Value* member, std::string_view command) {
        if (!member) return fail(missing_key(command, key));
        if constexpr (std::is_same_v<T, json::Value>) {
            return *member;
        } else {
            T value{};
            if (auto read = read_value(*member, value); !read) return read.failure();
            return value;
        }
    }
};

}  // namespace pellora::commands
