#include "book/leftover_passwords.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <unordered_set>

#include "book/book_file.hpp"
#include "store/atomic_write.hpp"
#include "store/read_file.hpp"

namespace pellora::book {

std::vector<Entry> entries_named_whole(std::string_view text) {
    if (auto whole = book_from_text(text)) return std::move(whole->entries);
    // In the file's layout each entry's and each workspace's part ends with this line, and no text inside a part
    // holds a line break. The text up to the last such line, with the lists closed, holds the parts written whole.
    constexpr std::string_view part_end = "\n    }";
    const std::size_t last = text.rfind(part_end);
    if (last == std::string_view::npos) return {};
    std::string closed(text.substr(0, last + part_end.size()));
    closed += "\n  ]\n}";
    if (auto before = book_from_text(closed)) return std::move(before->entries);
    return {};
}

namespace {

// The id's item removed, when there is one; false when the store refused (a locked keyring among them).
bool remove_leftover(Keepers keepers, const std::string& id) {
    return remove_password_in(keepers, Store::credman, id).ok();
}

}  // namespace

void remove_leftover_passwords(Keepers keepers, const Book& book) {
    std::unordered_set<std::string_view> named;
    named.reserve(book.entries.size());
    for (const Entry& entry : book.entries) named.insert(entry.id);
    for (const auto& file : store::abandoned_temporaries(book.path, import_temporary_kind)) {
        struct stat seen {};
        if (::lstat(file.c_str(), &seen) != 0 || S_ISDIR(seen.st_mode)) continue;
        if (S_ISREG(seen.st_mode)) {
            auto bytes = store::read_store_file(file, most_file_bytes);
            if (!bytes) continue;
            if (*bytes)
                for (const Entry& entry : entries_named_whole(**bytes))
                    if (entry.store == Store::credman && !named.contains(entry.id) &&
                        !remove_leftover(keepers, entry.id))
                        return;
        }
        ::unlink(file.c_str());  // anything else at the name (a link, a named pipe) was never one of these files
    }
}

}  // namespace pellora::book
