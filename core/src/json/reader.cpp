// The reader runs nlohmann's parser over the text through its SAX interface and builds a json::Value. The
// parser gives no positions to SAX handlers, so the text is fed through an iterator that shares its place
// with the handler: when an event arrives, the parser has read exactly to the end of that token (numbers
// one character further, which the handler steps back over).
#include "json/reader.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace pellora::json {

namespace {

// An input iterator whose position lives outside it, so that the handler can see how far the parser read.
class SharedIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    SharedIterator(const char** shared, const char* fixed) : shared_(shared), fixed_(fixed) {}
    reference operator*() const { return *here(); }
    SharedIterator& operator++() {
        ++*shared_;
        return *this;
    }
    SharedIterator operator++(int) {
        SharedIterator before = *this;
        ++*shared_;
        return before;
    }
    bool operator==(const SharedIterator& other) const { return here() == other.here(); }
    bool operator!=(const SharedIterator& other) const { return here() != other.here(); }

private:
    const char* here() const { return shared_ ? *shared_ : fixed_; }
    const char** shared_;
    const char* fixed_;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Turns byte counts into lines and columns, moving forward through the text as the parse does.
class LineCounter {
public:
    explicit LineCounter(std::string_view text) : text_(text) {}

    // The position of the last of the first `count` bytes (line 1 column 0 when count is 0).
    Position after(std::size_t count) {
        count = std::min(count, text_.size());
        if (count < scanned_) {
            scanned_ = 0;
            line_ = 1;
            line_start_ = 0;
        }
        while (scanned_ < count) {
            const void* nl = std::memchr(text_.data() + scanned_, '\n', count - scanned_);
            if (!nl) {
                scanned_ = count;
                break;
            }
            std::size_t at = static_cast<const char*>(nl) - text_.data();
            // A line feed that is itself the last byte counted still belongs to the line it ends.
            if (at + 1 == count) {
                scanned_ = at;  // counted again (and passed) by the next, later request
                return Position{line_, static_cast<std::uint32_t>(count - line_start_)};
            }
            ++line_;
            line_start_ = at + 1;
            scanned_ = at + 1;
        }
        return Position{line_, static_cast<std::uint32_t>(count - line_start_)};
    }

private:
    std::string_view text_;
    std::size_t scanned_ = 0;
    std::uint32_t line_ = 1;
    std::size_t line_start_ = 0;
};

std::string with_position(std::string message, Position at) {
    return message + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

class TreeBuilder {
public:
    TreeBuilder(std::string_view text, const char** cursor, Source source)
        : text_(text), cursor_(cursor), lines_(text), positions_(source == Source::file) {}

    Value& root() { return root_; }
    const std::string& error() const { return error_; }

    bool null() {
        add(Kind::null, token_end());
        return true;
    }
    bool boolean(bool b) {
        add(Kind::boolean, token_end()).boolean = b;
        return true;
    }
    bool number_integer(std::int64_t n) {
        Value& v = add(Kind::integer, number_end());
        v.negative = n < 0;
        v.magnitude = v.negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
        return true;
    }
    bool number_unsigned(std::uint64_t n) {
        add(Kind::integer, number_end()).magnitude = n;
        return true;
    }
    bool number_float(double n, const std::string& written) {
        Value& v = add(Kind::number, number_end());
        v.number = n;
        v.text = written;
        v.integer_text = written.find_first_of(".eE") == std::string::npos;
        return true;
    }
    bool string(std::string& s) {
        // Taken over, not copied: a call's argument may be a whole file. `s` is the parser's own buffer, which
        // sits on this thread's stack while it is short: a password read from a call's arguments would stay there
        // after the parse. What a short string leaves there is overwritten once it is taken; a long one's block
        // goes with it.
        add(Kind::string, token_end()).text = std::move(s);
        ::explicit_bzero(s.data(), s.capacity());
        s.clear();
        return true;
    }
    bool binary(nlohmann::json::binary_t&) { return false; }  // JSON text has no binary values

    bool start_object(std::size_t) { return open(Kind::object); }
    bool start_array(std::size_t) { return open(Kind::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& k) {
        std::size_t end = token_end();
        Member& m = member_scratch_[stack_.size() - 1].emplace_back();
        m.key = k;
        if (positions_) m.key_end = lines_.after(end);
        consumed_ = end;
        return true;
    }

    bool parse_error(std::size_t position, const std::string& last_read, const nlohmann::detail::exception& ex) {
        // The parser counts the end of the text as one more character when it runs into it.
        const bool ran_off_end = position > text_.size();
        std::size_t at = std::min(position, text_.size());
        error_ = with_position(describe_syntax_fault(ran_off_end, ex.what()), lines_.after(at));
        // The parser's words quote the token it was reading ("last read: …"), and it hands that token over too: a
        // string refused halfway, a password among them, is in both. Neither is kept, so both are wiped here;
        // they are the parser's temporaries, made for this call, and nothing reads them after it.
        auto& token = const_cast<std::string&>(last_read);
        ::explicit_bzero(token.data(), token.capacity());
        ::explicit_bzero(const_cast<char*>(ex.what()), std::strlen(ex.what()));
        return false;
    }

    // A zero byte ends the parser's input as if the text ended there; the text itself goes on.
    bool stopped_at_zero_byte() const { return zero_at_ != std::string_view::npos; }
    std::string zero_byte_fault() { return with_position("trailing characters", lines_.after(zero_at_ + 1)); }

private:
    std::size_t token_end() const { return static_cast<std::size_t>(*cursor_ - text_.data()); }

    // The parser reads one character past a number to see where it ends.
    std::size_t number_end() const {
        std::size_t end = token_end();
        if (end > 0 && !is_number_char(text_[end - 1])) --end;
        return end;
    }

    // Where the next value begins: past blanks and the one comma or colon before it.
    std::size_t value_start() const {
        std::size_t i = consumed_;
        while (i < text_.size() && is_blank(text_[i])) ++i;
        if (i < text_.size() && (text_[i] == ',' || text_[i] == ':')) {
            ++i;
            while (i < text_.size() && is_blank(text_[i])) ++i;
        }
        return i;
    }

    // The place of the next value: the root, or the next one of the open container, gathered in that depth's
    // scratch list until the container closes.
    Value& slot() {
        if (stack_.empty()) return root_;
        const std::size_t depth = stack_.size() - 1;
        if (stack_.back()->kind == Kind::array) return item_scratch_[depth].emplace_back();
        return member_scratch_[depth].back().value;
    }

    Value& add(Kind kind, std::size_t end) {
        Value& v = slot();
        v.kind = kind;
        if (positions_) {
            v.start = lines_.after(value_start() + 1);
            v.end = lines_.after(end);
        }
        consumed_ = end;
        return v;
    }

    bool open(Kind kind) {
        std::size_t end = token_end();
        if (static_cast<int>(stack_.size()) >= max_depth) {
            error_ = with_position("recursion limit exceeded", lines_.after(end));
            return false;
        }
        Value& v = slot();
        v.kind = kind;
        if (positions_) v.start = lines_.after(end);
        consumed_ = end;
        stack_.push_back(&v);
        // The scratch lists outlive their containers: a container's elements go into a list of its exact size
        // when it closes, and the list is used again by the next container at that depth. Growing every
        // container's own list as its elements come would allocate and free again and again, which with
        // thousands of records is most of the reading.
        if (item_scratch_.size() < stack_.size()) {
            item_scratch_.emplace_back();
            member_scratch_.emplace_back();
        }
        return true;
    }

    bool close() {
        std::size_t end = token_end();
        Value& v = *stack_.back();
        if (positions_) v.end = lines_.after(end);
        const std::size_t depth = stack_.size() - 1;
        if (v.kind == Kind::array)
            take_all(item_scratch_[depth], v.items);
        else
            take_all(member_scratch_[depth], v.members);
        consumed_ = end;
        stack_.pop_back();
        return true;
    }

    template <class T>
    static void take_all(std::vector<T>& scratch, std::vector<T>& into) {
        into.reserve(scratch.size());
        std::move(scratch.begin(), scratch.end(), std::back_inserter(into));
        scratch.clear();
    }

    // Words for the parser's faults, in the manner of the reader's other messages.
    std::string describe_syntax_fault(bool ran_off_end, std::string_view what) const {
        auto has = [&](std::string_view part) { return what.find(part) != std::string_view::npos; };
        if (has("missing closing quote")) return "EOF while parsing a string";
        if (has("; expected end of input")) return "trailing characters";
        // A zero byte looks like the end to the parser, but the text does not end there.
        if (ran_off_end || (has("unexpected end of input") && !stopped_at_zero_byte())) {
            if (stack_.empty()) return "EOF while parsing a value";
            return stack_.back()->kind == Kind::array ? "EOF while parsing a list" : "EOF while parsing an object";
        }
        if (has("ill-formed UTF-8")) return "invalid unicode code point";
        if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
        if (has("surrogate U+D800..U+DBFF must be followed")) return "lone leading surrogate in hex escape";
        if (has("surrogate")) return "invalid unicode code point";
        if (has("'\\u' must be followed") || has("forbidden character after backslash")) return "invalid escape";
        if (has("number overflow")) return "number out of range";
        if (has("invalid number")) return "invalid number";
        if (has("invalid literal")) {
            const std::size_t token = value_start();
            const char first = token < text_.size() ? text_[token] : '\0';
            return first == 't' || first == 'f' || first == 'n' ? "expected ident" : "expected value";
        }
        const char next = next_significant();
        if (has("while parsing object key")) return "key must be a string";
        if (has("while parsing object separator")) return "expected `:`";
        if (has("while parsing array")) return "expected `,` or `]`";
        if (has("while parsing object")) return "expected `,` or `}`";
        // A closing bracket right after a comma, where a value is due.
        if (next == ',' && (has("unexpected ']'") || has("unexpected '}'"))) return "trailing comma";
        return "expected value";
    }

    // The first character after what the events have accounted for, blanks skipped.
    char next_significant() const {
        std::size_t i = consumed_;
        while (i < text_.size() && is_blank(text_[i])) ++i;
        return i < text_.size() ? text_[i] : '\0';
    }

    std::string_view text_;
    const char** cursor_;
    LineCounter lines_;
    bool positions_;
    Value root_;
    std::vector<Value*> stack_;
    std::vector<std::vector<Value>> item_scratch_;     // by depth: the open array's elements so far
    std::vector<std::vector<Member>> member_scratch_;  // by depth: the open object's members so far
    std::size_t consumed_ = 0;                         // bytes accounted for by the events so far
    std::size_t zero_at_ = text_.find('\0');
    std::string error_;
};

// Deeper than the parser's frames reach while it reads and refuses a text (a few kilobytes), with room to spare.
constexpr std::size_t parser_stack_depth = 32 * 1024;

// Overwrites the stack below the caller's frame, where the reading's frames were. A refusal can stop the parser in
// the middle of a string, and what it had read of it stays there: decoded in its string buffer and raw in the token
// its message quotes, both inside their objects while they are short. The parser gives no way to those buffers,
// so the frames that held them are wiped as a whole once it has returned.
[[gnu::noinline]] void wipe_reading_frames() {
    unsigned char frames[parser_stack_depth];
    ::explicit_bzero(frames, sizeof frames);
    // Keeps the array, and its wiping, from being left out.
    asm volatile("" : : "r"(frames) : "memory");
}

// The reading itself, in a frame of its own below parse(): the parser lives in it, and is wiped with it.
[[gnu::noinline]] Result<Value> read_value(std::string_view text, Source source) {
    const char* cursor = text.data();
    TreeBuilder builder(text, &cursor, source);
    SharedIterator first(&cursor, nullptr);
    SharedIterator last(nullptr, text.data() + text.size());
    bool parsed = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
    if (!parsed) return fail(builder.error().empty() ? std::string("expected value") : builder.error());
    if (builder.stopped_at_zero_byte()) return fail(builder.zero_byte_fault());
    return std::move(builder.root());
}

}  // namespace

Result<Value> parse(std::string_view text, Source source) {
    // The parser would skip a byte-order mark; a file that starts with one is refused instead.
    if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0)
        return fail("expected value at line 1 column 1");
    auto read = read_value(text, source);
    if (!read) wipe_reading_frames();
    return read;
}

}  // namespace pellora::json
