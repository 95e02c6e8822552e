#include "book/operations.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "addr/address.hpp"
#include "addr/ip_text.hpp"
#include "addr/link_forms.hpp"
#include "book/book_file.hpp"
#include "os/random.hpp"
#include "said/said.hpp"
#include "store/lock_file.hpp"
#include "store/read_file.hpp"
#include "text/hex.hpp"
#include "text/white_space.hpp"

namespace pellora::book {
namespace {

// An address is saved as typed once one of the three readers accepts it: a MAC, a scoped link-local address,
// or a host with an optional port (whose refusal is the answer).
Result<void> check_address(const std::string& address) {
    if (addr::parse_ipv4(address)) return ok();  // what most routers are saved as, read without the rest
    auto parsed = addr::parse_address(address);  // most addresses are hosts: the other two are read on a refusal
    if (parsed || addr::parse_mac(address) || addr::parse_link_local(address)) return ok();
    return parsed.failure();
}

// The text without its white space at either end; untouched when it has none there.
void trim_in_place(std::string& text) {
    const std::string_view trimmed = text::trim_white_space(text);
    if (trimmed.size() != text.size()) text = std::string(trimmed);
}

}  // namespace

Result<void> take_reading(Book& book, const BookReading& reading) {
    if (!reading.lock) return reading.lock.failure();
    if (!reading.bytes) return reading.bytes.failure();
    return refresh_book_from(book, *reading.bytes);
}

namespace {

// `changed`: the one entry changed since the book's text was written, when only one was.
Result<void> write_and_mark(Book& book, std::optional<std::size_t> changed = std::nullopt) {
    auto written = changed ? write_book_after_change(book, *changed) : write_book(book);
    if (!written) return written;
    book.present = true;
    return ok();
}

}  // namespace

Result<std::string> new_id() {
    auto id = new_ids(1);
    if (!id) return id.failure();
    return std::move(id->front());
}

namespace {

// In ascending order, a byte at a time from the lowest (a radix sort): an import's ten thousand new ids take a
// fraction of what comparing them would.
void sort_numbers(std::vector<std::uint64_t>& numbers) {
    std::vector<std::uint64_t> sorted(numbers.size());
    for (unsigned shift = 0; shift < 64; shift += 8) {
        std::array<std::size_t, 257> start{};
        for (std::uint64_t number : numbers) ++start[((number >> shift) & 0xFF) + 1];
        for (std::size_t digit = 1; digit < start.size(); ++digit) start[digit] += start[digit - 1];
        for (std::uint64_t number : numbers) sorted[start[(number >> shift) & 0xFF]++] = number;
        numbers.swap(sorted);
    }
}

}  // namespace

Result<std::vector<std::string>> new_ids(std::size_t count) {
    auto bytes = os::random_bytes(8 * count);
    if (!bytes) return bytes.failure();
    // As numbers, the first byte the highest, which sort as their hex texts do.
    std::vector<std::uint64_t> numbers(count);
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t b = 0; b < 8; ++b) numbers[i] = numbers[i] << 8 | (*bytes)[8 * i + b];
    sort_numbers(numbers);
    std::vector<std::string> ids;
    ids.reserve(count);
    for (std::uint64_t number : numbers) {
        std::string& id = ids.emplace_back(16, '0');
        for (std::size_t digit = 0; digit < 16; ++digit)
            id[digit] = text::hex_digit(static_cast<unsigned>(number >> (60 - 4 * digit)));
    }
    return ids;
}

Result<void> prepare_fields(Entry& entry) {
    if (auto checked = check_address(entry.address); !checked) return checked.failure();
    trim_in_place(entry.name);
    trim_in_place(entry.user);
    if (entry.name.empty()) entry.name = std::string(text::trim_white_space(entry.address));
    return ok();
}

Result<void> prepare_entry(Entry& entry) {
    if (auto fields = prepare_fields(entry); !fields) return fields;
    if (entry.id.empty()) {
        auto id = new_id();
        if (!id) return id.failure();
        entry.id = std::move(*id);
    }
    return ok();
}

Result<void> write_placed(Book& book, BookText text, store::SplitWrite& flushed) {
    if (auto placed = place_book_text(book, std::move(text), flushed); !placed) return placed;
    book.present = true;
    return ok();
}

namespace {

// In place of the first entry with its id, or appended; then the book written, with only that entry's part of
// the file made anew. A refused write puts back what was there, so that the lists stay the file's: a sign-in
// never goes out with an address or a user that addressbook.json does not hold.
Result<void> place_entry(Book& book, Entry entry) {
    auto same =
        std::find_if(book.entries.begin(), book.entries.end(), [&](const Entry& e) { return e.id == entry.id; });
    const auto index = static_cast<std::size_t>(same - book.entries.begin());
    std::optional<Entry> was;
    if (same != book.entries.end())
        was = std::exchange(*same, std::move(entry));
    else
        book.entries.push_back(std::move(entry));
    auto written = write_and_mark(book, index);
    if (!written) {
        if (was)
            book.entries[index] = std::move(*was);
        else
            book.entries.pop_back();
    }
    return written;
}

}  // namespace

BookReading lock_and_read_book(const std::filesystem::path& path) {
    auto lock = store::lock_store_file(path, said::book_busy);
    auto bytes = read_book_bytes(path);
    return BookReading{std::move(lock), std::move(bytes)};
}

void read_again(BookReading& reading, const std::filesystem::path& path) { reading.bytes = read_book_bytes(path); }

Result<Entry> save_entry(Book& book, Entry entry, const BookReading& reading) {
    if (auto prepared = prepare_entry(entry); !prepared) return prepared.failure();
    if (auto taken = take_reading(book, reading); !taken) return taken.failure();
    if (auto placed = place_entry(book, entry); !placed) return placed.failure();
    return entry;
}

Result<bool> put_back_entry(Book& book, const Entry& saved, const std::optional<Entry>& former,
                            const BookReading& reading) {
    if (auto taken = take_reading(book, reading); !taken) return taken.failure();
    auto found =
        std::find_if(book.entries.begin(), book.entries.end(), [&](const Entry& e) { return e.id == saved.id; });
    if (found == book.entries.end() || *found != saved) return false;
    // A refused write leaves the saved entry in the lists, as in the file.
    const auto index = static_cast<std::size_t>(found - book.entries.begin());
    if (former) {
        Entry was = std::exchange(*found, clone_entry(*former));
        if (auto written = write_and_mark(book, index); !written) {
            book.entries[index] = std::move(was);
            return written.failure();
        }
    } else {
        Entry was = std::move(*found);
        book.entries.erase(found);
        if (auto written = write_and_mark(book); !written) {
            book.entries.insert(book.entries.begin() + static_cast<std::ptrdiff_t>(index), std::move(was));
            return written.failure();
        }
    }
    return true;
}

Result<std::optional<Entry>> delete_entry(Book& book, const std::string& id, const BookReading& reading) {
    if (auto taken = take_reading(book, reading); !taken) return taken.failure();
    std::optional<Entry> removed;
    auto found = std::find_if(book.entries.begin(), book.entries.end(), [&](const Entry& e) { return e.id == id; });
    const auto index = static_cast<std::size_t>(found - book.entries.begin());
    if (found != book.entries.end()) {
        removed = std::move(*found);
        book.entries.erase(found);
    }
    // What a refused write puts back, with the entry at its place: the lists stay the file's.
    std::vector<Workspace> workspaces_before = removed ? clone_workspaces(book.workspaces) : std::vector<Workspace>{};
    std::size_t taken_from_workspaces = 0;
    for (auto& workspace : book.workspaces) taken_from_workspaces += std::erase(workspace.entries, id);
    if (!removed) {
        // Not written: the workspaces held in memory no longer stand for the file if an id left them.
        if (taken_from_workspaces) forget_text(book);
        return std::optional<Entry>();
    }
    if (auto written = write_and_mark(book); !written) {
        book.entries.insert(book.entries.begin() + static_cast<std::ptrdiff_t>(index), std::move(*removed));
        book.workspaces = std::move(workspaces_before);
        return written.failure();
    }
    return removed;
}

namespace {

// A workspace as save_workspace saves it, before the book is read: the name trimmed (a blank one refused), an
// empty id given a new one.
Result<void> prepare_workspace(Workspace& workspace) {
    workspace.name = std::string(text::trim_white_space(workspace.name));
    if (workspace.name.empty()) return fail(said::workspace_name);
    if (workspace.id.empty()) {
        auto id = new_id();
        if (!id) return id.failure();
        workspace.id = std::move(*id);
    }
    return ok();
}

// The rest of save_workspace, on the book as read under the lock.
Result<Workspace> place_workspace(Book& book, Workspace workspace) {
    std::erase_if(workspace.entries, [&](const std::string& id) { return find_entry(book.entries, id) == nullptr; });
    workspace.entries.erase(std::unique(workspace.entries.begin(), workspace.entries.end()), workspace.entries.end());
    auto same = std::find_if(book.workspaces.begin(), book.workspaces.end(),
                             [&](const Workspace& w) { return w.id == workspace.id; });
    std::vector<Workspace> before = clone_workspaces(book.workspaces);  // put back should the write be refused
    if (same != book.workspaces.end())
        *same = workspace;
    else
        book.workspaces.push_back(workspace);
    if (auto written = write_and_mark(book); !written) {
        book.workspaces = std::move(before);
        return written.failure();
    }
    return workspace;
}

}  // namespace

Result<Workspace> save_workspace(Book& book, Workspace workspace, const BookReading& reading) {
    if (auto prepared = prepare_workspace(workspace); !prepared) return prepared.failure();
    if (auto taken = take_reading(book, reading); !taken) return taken.failure();
    return place_workspace(book, std::move(workspace));
}

Result<bool> delete_workspace(Book& book, const std::string& id, const BookReading& reading) {
    if (auto taken = take_reading(book, reading); !taken) return taken.failure();
    std::vector<Workspace> before = clone_workspaces(book.workspaces);  // put back should the write be refused
    auto removed = std::erase_if(book.workspaces, [&](const Workspace& w) { return w.id == id; });
    if (removed == 0) return false;
    if (auto written = write_and_mark(book); !written) {
        book.workspaces = std::move(before);
        return written.failure();
    }
    return true;
}

}  // namespace pellora::book
