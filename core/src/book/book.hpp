#pragma once
// The address book: saved devices (entries) and named sets of them (workspaces), as the application state
// holds them and as addressbook.json carries them. An entry names where its password lives, never the password.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::book {

// Where an entry's password lives; written as the words "none", "credman" and "vault".
enum class Store { none, credman, vault };

std::string_view store_word(Store store);
std::optional<Store> store_from_word(std::string_view word);

struct Entry {
    std::string id;  // 16 lower-case hex digits when this program makes it; any text is kept as read
    std::string name;
    std::string address;  // as the person typed it: host[:port], a MAC or a scoped link-local address
    std::string user;
    Store store = Store::none;
    std::string group;

    bool operator==(const Entry&) const = default;
};

struct Workspace {
    std::string id;
    std::string name;
    std::vector<std::string> entries;  // entry ids, in the workspace's order

    bool operator==(const Workspace&) const = default;
};

// A run of bytes in a text: [start, end).
struct TextSpan {
    std::size_t start = 0;
    std::size_t end = 0;
};

// The address book of one process, read whole from addressbook.json and written back whole.
struct Book {
    std::filesystem::path path;
    std::vector<Entry> entries;
    std::vector<Workspace> workspaces;
    bool present = false;  // read from an existing file, or written since; false when made empty for a missing file
    // The exact bytes of addressbook.json that the lists stand for: read from it, or last written to it. Nothing
    // when the lists differ from the file. A file still holding these bytes is not parsed again.
    std::optional<std::string> text;
    // Where each entry's part of `text` lies, from its "{" to its "}", when this process wrote `text` (empty
    // when it was read, or is nothing).
    std::vector<TextSpan> entry_spans;
};

// The first entry whose id has exactly these bytes.
const Entry* find_entry(const std::vector<Entry>& entries, std::string_view id);
Entry clone_entry(const Entry& entry);
std::vector<Entry> clone_entries(const std::vector<Entry>& entries);
std::vector<Workspace> clone_workspaces(const std::vector<Workspace>& workspaces);

}  // namespace pellora::book
