/*
 * Converts Store to and from its written words, finds entries by id and copies the book's records.
 */
#include "book/book.hpp"

namespace pellora::book {

std::string_view store_word(Store store) {
    switch (store) {
        case Store::none: return "none";
        case Store::credman: return "credman";
        case Store::vault: return "vault";
    }
    return "none";
}

// The match is exact, so "Vault" gives nullopt rather than falling back to Store::none.
std::optional<Store> store_from_word(std::string_view word) {
    if (word == "none") return Store::none;
    if (word == "credman") return Store::credman;
    if (word == "vault") return Store::vault;
    return std::nullopt;
}

// Searches in order and returns a pointer into the given vector, or null; it dangles once that
// vector reallocates.
const Entry* find_entry(const std::vector<Entry>& entries, std::string_view id) {
    for (const auto& entry : entries)
        if (entry.id == id) return &entry;
    return nullptr;
}

Entry clone_entry(const Entry& entry) { return entry; }
std::vector<Entry> clone_entries(const std::vector<Entry>& entries) { return entries; }
std::vector<Workspace> clone_workspaces(const std::vector<Workspace>& workspaces) { return workspaces; }

}  // namespace pellora::book
