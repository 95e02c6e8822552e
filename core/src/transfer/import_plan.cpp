#include "transfer/import_plan.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory_resource>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "json/decode.hpp"
#include "text/ascii.hpp"

namespace pellora::transfer {
namespace {

// Entries alike when they sign in alike: the same address in any ASCII case and the same user. Keyed by the
// entries themselves, so that no key text is made for each.
struct SameLogin {
    std::size_t operator()(const book::Entry* entry) const {
        std::uint64_t hash = 14695981039346656037ull;  // FNV-1a over the address in lower case
        for (char c : entry->address)
            hash = (hash ^ static_cast<unsigned char>(text::ascii_lower(c))) * 1099511628211ull;
        const std::size_t user = std::hash<std::string_view>{}(entry->user);
        return static_cast<std::size_t>(hash) ^ (user + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2));
    }
    bool operator()(const book::Entry* a, const book::Entry* b) const {
        return a->user == b->user && text::equals_ignoring_ascii_case(a->address, b->address);
    }
};

// The book's entries indexed for the two passes of matching. By id, the first entry of an id, as searching the
// book in order finds it. By address and user, every entry of that login in the book's order, less those an
// export entry names by id: entries of one export with different ids are different devices, so an export entry
// is matched by its login only onto a book entry that no export entry claims by its id, and each such book entry
// takes at most one export entry. Each login's entries are handed out front first, so that a book of many
// devices at one factory address costs no more than one of different addresses.
class BookIndex {
public:
    BookIndex(const std::vector<book::Entry>& mine, const std::vector<book::Entry>& theirs,
              std::pmr::memory_resource* arena)
        : by_id_(arena), by_login_(0, SameLogin{}, SameLogin{}, arena) {
        if (mine.empty()) return;  // an empty book: every export entry is new, and nothing is indexed
        by_id_.reserve(mine.size());
        for (const book::Entry& entry : mine) by_id_.emplace(entry.id, &entry);
        std::pmr::unordered_set<const book::Entry*> claimed(arena);
        claimed.reserve(theirs.size());
        for (const book::Entry& t : theirs)
            if (auto found = by_id_.find(t.id); found != by_id_.end()) claimed.insert(found->second);
        by_login_.reserve(mine.size());
        for (const book::Entry& entry : mine) {
            if (claimed.contains(&entry)) continue;
            auto [login, added] = by_login_.try_emplace(&entry, Queue(arena));
            login->second.entries.push_back(&entry);
        }
    }

    // The book entry an export entry lands on: its id's, else the first one of its login left unclaimed; none
    // when neither is there. A login's entry, once handed out, is not handed out again.
    const book::Entry* land(const book::Entry& theirs) {
        if (auto found = by_id_.find(theirs.id); found != by_id_.end()) return found->second;
        if (by_login_.empty()) return nullptr;  // no login left: no address hashed for nothing
        auto found = by_login_.find(&theirs);
        if (found == by_login_.end()) return nullptr;
        Queue& queue = found->second;
        const book::Entry* entry = queue.entries[queue.next];
        if (++queue.next == queue.entries.size()) by_login_.erase(found);
        return entry;
    }

private:
    struct Queue {
        explicit Queue(std::pmr::memory_resource* arena) : entries(arena) {}
        std::pmr::vector<const book::Entry*> entries;
        std::size_t next = 0;
    };
    std::pmr::unordered_map<std::string_view, const book::Entry*> by_id_;
    std::pmr::unordered_map<const book::Entry*, Queue, SameLogin, SameLogin> by_login_;
};

bool same_fields(const book::Entry& a, const book::Entry& b) {
    return a.name == b.name && a.address == b.address && a.user == b.user && a.group == b.group && a.store == b.store;
}

// The write that may finish what an earlier apply left owing to the book entry, when it owes anything.
void finish_owed(const book::Entry& mine, const std::map<std::string, Owed>& owed, std::vector<ImportWrite>& writes) {
    auto found = owed.find(mine.id);
    if (found == owed.end()) return;
    const Owed& left = found->second;
    writes.push_back(ImportWrite{book::clone_entry(left.saved), nullptr, left.former.get(), false, left.former});
}

}  // namespace

const char* item_kind_word(ItemKind kind) {
    switch (kind) {
        case ItemKind::fresh: return "new";
        case ItemKind::same: return "same";
        case ItemKind::conflict: return "conflict";
        case ItemKind::twice: return "twice";
    }
    return "new";
}

Result<void> read_value(const json::Value& v, Choice& out) {
    auto index = json::read_variant(v, {"keep", "replace"});
    if (!index) return index.failure();
    out = *index == 0 ? Choice::keep : Choice::replace;
    return ok();
}

namespace {

// One item of the plan as it is found: pointers into the book's and the export's lists, which outlive it, in
// place of the copies an ImportItem holds. `mine` is the matched book entry (same, conflict); `password` the
// export's password for `theirs`, when it carries one.
struct ItemFound {
    ItemKind kind;
    const book::Entry* theirs;
    const book::Entry* mine;
    const cred::Secret* password;
};

// Calls `visit` with each item of the plan, in the export's order.
template <class Visit>
void each_item(const std::vector<book::Entry>& mine, const std::vector<book::Entry>& theirs, const ExportIndex& index,
               Visit visit) {
    // Every index and set of one plan takes its nodes from one arena and gives them back at once: a plan of
    // thousands of entries would otherwise allocate and free a node per entry and set.
    std::pmr::monotonic_buffer_resource arena;
    BookIndex book(mine, theirs, &arena);
    // The book entries landed on so far, by id: a second export entry landing on one repeats the first.
    std::pmr::unordered_set<std::string_view> mine_seen(&arena);
    for (std::size_t i = 0; i < theirs.size(); ++i) {
        const book::Entry& t = theirs[i];
        const cred::Secret* password = index.passwords[i];
        // A repeated id names the device its first entry named: it lands nowhere, and claims no login entry.
        const bool repeated_id = index.repeated[i];
        const book::Entry* m = repeated_id ? nullptr : book.land(t);
        const bool repeated = repeated_id || (m && !mine_seen.insert(m->id).second);
        if (repeated)
            visit(ItemFound{ItemKind::twice, &t, nullptr, password});
        else if (!m)
            visit(ItemFound{ItemKind::fresh, &t, nullptr, password});
        else if (same_fields(*m, t))
            visit(ItemFound{ItemKind::same, nullptr, m, password});
        else
            visit(ItemFound{ItemKind::conflict, &t, m, password});
    }
}

// Every field but the id, written in place.
void copy_fields(const book::Entry& from, book::Entry& to) {
    to.name = from.name;
    to.address = from.address;
    to.user = from.user;
    to.store = from.store;
    to.group = from.group;
}

// The writes and counts of one item, as plan_and_apply makes them.
// `password` is the export's password for `theirs`, when it carries one.
void apply_item(ItemKind kind, const book::Entry& theirs, const book::Entry& mine, const cred::Secret* password,
                const std::map<std::string, Choice>& choices, const std::map<std::string, Owed>& owed,
                Applied& applied) {
    switch (kind) {
        case ItemKind::same:
            ++applied.same;
            applied.found_same.push_back(&mine);
            finish_owed(mine, owed, applied.writes);
            if (password && mine.store == book::Store::vault) applied.elsewhere.push_back(&mine);
            break;
        case ItemKind::twice: ++applied.twice; break;
        case ItemKind::fresh: {
            ImportWrite& write = applied.writes.emplace_back();
            copy_fields(theirs, write.entry);  // a new entry: its id is drawn when it is saved
            write.password = password;
            if (!write.password) write.entry.store = book::Store::none;
            break;
        }
        case ItemKind::conflict: {
            auto choice = choices.find(theirs.id);
            if (choice == choices.end() || choice->second == Choice::keep) {
                ++applied.kept;
                break;
            }
            ImportWrite& write = applied.writes.emplace_back();
            write.entry.id = mine.id;
            copy_fields(theirs, write.entry);
            write.password = password;
            if (!write.password)
                write.entry.store = mine.store;
            else if (mine.store != book::Store::none && mine.store != theirs.store)
                write.former = &mine;
            break;
        }
    }
}

}  // namespace

ExportIndex index_export(const std::vector<book::Entry>& theirs, const std::map<std::string, cred::Secret>& passwords) {
    ExportIndex index;
    index.passwords.reserve(theirs.size());
    index.repeated.reserve(theirs.size());
    // Each export id once: whether an earlier export entry had it, and its password. One lookup per entry
    // answers both.
    struct ExportId {
        const cred::Secret* password = nullptr;
        bool seen = false;
    };
    std::unordered_map<std::string_view, ExportId> ids;
    // An export carries a password only for its own entries: as many ids as entries, as a rule.
    ids.reserve(std::max(theirs.size(), passwords.size()));
    for (const auto& [id, password] : passwords) ids.emplace(id, ExportId{&password});
    for (const book::Entry& t : theirs) {
        ExportId& id = ids[t.id];
        index.passwords.push_back(id.password);
        index.repeated.push_back(std::exchange(id.seen, true));
    }
    return index;
}

std::vector<ImportItem> plan_import(const std::vector<book::Entry>& mine, const std::vector<book::Entry>& theirs,
                                    const ExportIndex& index) {
    std::vector<ImportItem> plan;
    plan.reserve(theirs.size());
    each_item(mine, theirs, index, [&](const ItemFound& found) {
        ImportItem& item = plan.emplace_back();
        item.kind = found.kind;
        if (found.theirs) item.theirs = book::clone_entry(*found.theirs);
        if (found.mine) item.mine = book::clone_entry(*found.mine);
        if (found.kind == ItemKind::same) item.id = found.mine->id;
    });
    return plan;
}

Applied plan_and_apply(const std::vector<book::Entry>& mine, const std::vector<book::Entry>& theirs,
                       const ExportIndex& index, const std::map<std::string, Choice>& choices,
                       const std::map<std::string, Owed>& owed) {
    static const book::Entry none;
    Applied applied;
    applied.writes.reserve(theirs.size());
    each_item(mine, theirs, index, [&](const ItemFound& found) {
        apply_item(found.kind, found.theirs ? *found.theirs : none, found.mine ? *found.mine : none, found.password,
                   choices, owed, applied);
    });
    return applied;
}

}  // namespace pellora::transfer
