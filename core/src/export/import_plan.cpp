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

std::vector<ImportItem> plan_import(const std::vector<book::Entry>& mine, const std::vector<book::Entry>& theirs) {
    const BookIndex index(mine);
    std::unordered_set<std::string> ids_seen;
    std::unordered_set<std::string> keys_seen;
    std::vector<ImportItem> plan;
    plan.reserve(theirs.size());
    for (const book::Entry& t : theirs) {
        const book::Entry* m = index.match(t);
        std::string key = m ? "mine:" + m->id : "new:" + text::ascii_lower(t.address) + "\n" + t.user;
        ImportItem item;
        if (!ids_seen.insert(t.id).second || !keys_seen.insert(std::move(key)).second) {
            item.kind = ItemKind::twice;
            item.theirs = book::clone_entry(t);
        } else if (!m) {
            item.kind = ItemKind::fresh;
            item.theirs = book::clone_entry(t);
        } else if (same_fields(*m, t)) {
            item.kind = ItemKind::same;
            item.id = m->id;
            item.mine = book::clone_entry(*m);
        } else {
            item.kind = ItemKind::conflict;
            item.mine = book::clone_entry(*m);
            item.theirs = book::clone_entry(t);
        }
        plan.push_back(std::move(item));
    }
    return plan;
}

Applied apply_import(const std::vector<ImportItem>& plan, const std::map<std::string, Choice>& choices,
                     const std::map<std::string, cred::Secret>& passwords, const std::map<std::string, Owed>& owed) {
    Applied applied;
    applied.writes.reserve(plan.size());
    for (const ImportItem& item : plan) {
        switch (item.kind) {
            case ItemKind::same:
                ++applied.same;
                finish_owed(item.mine, owed, applied.writes);
                break;
            case ItemKind::twice: ++applied.twice; break;
            case ItemKind::fresh: {
                ImportWrite write{book::clone_entry(item.theirs), password_for(passwords, item.theirs.id),
                                  std::nullopt};
                write.entry.id.clear();
                if (!write.password) write.entry.store = book::Store::none;
                applied.writes.push_back(std::move(write));
                break;
            }
            case ItemKind::conflict: {
                auto choice = choices.find(item.theirs.id);
                if (choice == choices.end() || choice->second == Choice::keep) {
                    ++applied.kept;
                    break;
                }
                ImportWrite write{book::clone_entry(item.theirs), password_for(passwords, item.theirs.id),
                                  std::nullopt};
                write.entry.id = item.mine.id;
                if (!write.password)
                    write.entry.store = item.mine.store;
                else if (item.mine.store != book::Store::none && item.mine.store != item.theirs.store)
                    write.former = book::clone_entry(item.mine);
                applied.writes.push_back(std::move(write));
                break;
            }
        }
    }
    return applied;
}

}  // namespace pellora::exports
