#pragma once
// Result<T>: what every operation of this program gives back: a value, or one English sentence saying why
// not. Failures cross function boundaries as these values, never as exceptions.
//
//   Result<book::Book> read_book(const std::filesystem::path& path);
//   ...
//   if (bytes_missing) return fail("cannot read " + path.string() + ": " + os::error_text(errno));
//   auto book = read_book(path);
//   if (!book) return book.failure();        // pass the sentence on unchanged
//   use(*book);  book->entries;  book.error() // the sentence
//
// Result<void> is the form for operations that give nothing: `return ok();` or `return fail("…");`.
#include <cassert>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace pellora {

// A failure on its way out: the sentence that the caller passes on or wraps.
struct Failure {
    std::string sentence;
};

inline Failure fail(std::string&& sentence) { return Failure{std::move(sentence)}; }
inline Failure fail(std::string_view sentence) { return Failure{std::string(sentence)}; }
inline Failure fail(const char* sentence) { return Failure{std::string(sentence)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}
    // Lets `return value;` work where the value's type converts to T (a string literal for std::string…).
    template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, Failure> && !std::is_same_v<std::remove_cvref_t<U>, Result>)
        Result(U&& value)
        : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(state_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(state_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(state_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // The sentence of a failed result.
    const std::string& error() const {
        assert(!ok());
        return std::get<1>(state_).sentence;
    }
    // The failure again, to return it from a function of another result type.
    Failure failure() const { return std::get<1>(state_); }

private:
    std::variant<T, Failure> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure) : failed_(true), sentence_(std::move(failure.sentence)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const {
        assert(failed_);
        return sentence_;
    }
    Failure failure() const { return Failure{sentence_}; }

private:
    bool failed_ = false;
    std::string sentence_;
};

inline Result<void> ok() { return {}; }

}  // namespace pellora
