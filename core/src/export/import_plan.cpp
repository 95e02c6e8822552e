#include "export/import_plan.hpp"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "json/decode.hpp"
#include "text/ascii.hpp"

namespace pellora::exports {
namespace {

// The book's entries indexed for the two passes of matching, each index keeping the first entry of a key, so
// that looking up is the same as searching the book in order, at a cost that does not grow with its size.
class BookIndex {
public:
    explicit BookIndex(const std::vector<book::Entry>& mine) : mine_(mine) {
        by_id_.reserve(mine.size());
        by_login_.reserve(mine.size());
        for (std::size_t i = 0; i < mine.size(); ++i) {
            by_id_.emplace(mine[i].id, i);
            by_login_.emplace(login_key(mine[i]), i);
        }
    }

    const book::Entry* match(const book::Entry& theirs) const {
        if (auto found = by_id_.find(theirs.id); found != by_id_.end()) return &mine_[found->second];
        if (by_login_.empty()) return nullptr;  // an empty book: no key made for nothing
        if (auto found = by_login_.find(login_key(theirs)); found != by_login_.end()) return &mine_[found->second];
        return nullptr;
    }

private:
    // The address in ASCII lower case and the user as it is, the address's length first so that no two pairs
    // give one key.
    static std::string login_key(const book::Entry& entry) {
        return std::to_string(entry.address.size()) + ":" + text::ascii_lower(entry.address) + entry.user;
    }

    const std::vector<book::Entry>& mine_;
    std::unordered_map<std::string_view, std::size_t> by_id_;
    std::unordered_map<std::string, std::size_t> by_login_;
};

bool same_fields(const book::Entry& a, const book::Entry& b) {
    return a.name == b.name && a.address == b.address && a.user == b.user && a.group == b.group && a.store == b.store;
}

std::optional<cred::Secret> password_for(const std::map<std::string, cred::Secret>& passwords, const std::string& id) {
    auto found = passwords.find(id);
    if (found == passwords.end()) return std::nullopt;
    return found->second.copy();
}

// The write that may finish what an earlier apply left owing to the book entry, when it owes anything.
void finish_owed(const book::Entry& mine, const std::map<std::string, Owed>& owed, std::vector<ImportWrite>& writes) {
    auto found = owed.find(mine.id);
    if (found == owed.end()) return;
    ImportWrite write{book::clone_entry(found->second.saved), std::nullopt, found->second.former, false};
    if (found->second.password) write.password = found->second.password->copy();
    writes.push_back(std::move(write));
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
// place of the copies an ImportItem holds. `mine` is the matched book entry (same, conflict).
struct ItemFound {
    ItemKind kind;
    const book::Entry* theirs;
    const book::Entry* mine;
};

// Calls `visit` with each item of the plan, in the export's order.
template <class Visit>
void each_item(const std::vector<book::Entry>& mine, const std::vector<book::Entry>& theirs, Visit visit) {
    const BookIndex index(mine);
    // A matched book entry is known by its id, an unmatched export entry by its address (ASCII lower case) and
    // user: two sets, so that neither key needs a prefix to tell it from the other.
    std::unordered_set<std::string_view> ids_seen;
    std::unordered_set<std::string_view> mine_seen;
    std::unordered_set<std::string> new_seen;
    ids_seen.reserve(theirs.size());
    new_seen.reserve(theirs.size());
    std::string key;
    for (const book::Entry& t : theirs) {
        const book::Entry* m = index.match(t);
        bool repeated = !ids_seen.insert(t.id).second;
        if (!repeated) {
            if (m) {
                repeated = !mine_seen.insert(m->id).second;
            } else {
                key.clear();
                key.reserve(t.address.size() + 1 + t.user.size());
                for (char c : t.address) key += text::ascii_lower(c);
                key += '\n';
                key += t.user;
                repeated = !new_seen.insert(key).second;
            }
        }
        if (repeated)
            visit(ItemFound{ItemKind::twice, &t, nullptr});
        else if (!m)
            visit(ItemFound{ItemKind::fresh, &t, nullptr});
        else if (same_fields(*m, t))
            visit(ItemFound{ItemKind::same, nullptr, m});
        else
            visit(ItemFound{ItemKind::conflict, &t, m});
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

// The writes and counts of one item, as apply_import makes them.
void apply_item(ItemKind kind, const book::Entry& theirs, const book::Entry& mine,
                const std::map<std::string, Choice>& choices, const std::map<std::string, cred::Secret>& passwords,
                const std::map<std::string, Owed>& owed, Applied& applied) {
    switch (kind) {
        case ItemKind::same:
            ++applied.same;
            finish_owed(mine, owed, applied.writes);
            break;
        case ItemKind::twice: ++applied.twice; break;
        case ItemKind::fresh: {
            ImportWrite& write = applied.writes.emplace_back();
            copy_fields(theirs, write.entry);  // a new entry: its id is drawn when it is saved
            write.password = password_for(passwords, theirs.id);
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
            write.password = password_for(passwords, theirs.id);
            if (!write.password)
                write.entry.store = mine.store;
            else if (mine.store != book::Store::none && mine.store != theirs.store)
                write.former = book::clone_entry(mine);
            break;
        }
    }
}

}  // namespace

std::vector<ImportItem> plan_import(const std::vector<book::Entry>& mine, const std::vector<book::Entry>& theirs) {
    std::vector<ImportItem> plan;
    plan.reserve(theirs.size());
    each_item(mine, theirs, [&](const ItemFound& found) {
        ImportItem& item = plan.emplace_back();
        item.kind = found.kind;
        if (found.theirs) item.theirs = book::clone_entry(*found.theirs);
        if (found.mine) item.mine = book::clone_entry(*found.mine);
        if (found.kind == ItemKind::same) item.id = found.mine->id;
    });
    return plan;
}

Applied apply_import(const std::vector<ImportItem>& plan, const std::map<std::string, Choice>& choices,
                     const std::map<std::string, cred::Secret>& passwords, const std::map<std::string, Owed>& owed) {
    Applied applied;
    applied.writes.reserve(plan.size());
    for (const ImportItem& item : plan)
        apply_item(item.kind, item.theirs, item.mine, choices, passwords, owed, applied);
    return applied;
}

Applied plan_and_apply(const std::vector<book::Entry>& mine, const std::vector<book::Entry>& theirs,
                       const std::map<std::string, Choice>& choices,
                       const std::map<std::string, cred::Secret>& passwords, const std::map<std::string, Owed>& owed) {
    static const book::Entry none;
    Applied applied;
    applied.writes.reserve(theirs.size());
    each_item(mine, theirs, [&](const ItemFound& found) {
        apply_item(found.kind, found.theirs ? *found.theirs : none, found.mine ? *found.mine : none, choices, passwords,
                   owed, applied);
    });
    return applied;
}

}  // namespace pellora::exports
