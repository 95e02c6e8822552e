#include "vault/vault_slot.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string_view>
#include <utility>

#include "said/said.hpp"
#include "store/lock_file.hpp"
#include "vault/vault_journal.hpp"

namespace pellora::vault {
namespace {

// The vault's file, read while the slot's lock is held for a moment: nothing while the vault is locked.
Result<std::optional<std::filesystem::path>> vault_path(VaultSlot& slot) {
    auto held = slot.lock();
    if (!held) return held.failure();
    if (!**held) return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>((**held)->path);
}

// vault.json.lock taken, and what a change stopped midway left settled before the file is read.
Result<store::LockFile> lock_and_settle(const std::filesystem::path& path) {
    auto lock = store::lock_vault_file(path, said::vault_busy);
    if (!lock) return lock.failure();
    if (auto settled = settle_left_journal(path); !settled) return settled.failure();
    return lock;
}

// The steps every change and fresh read share: the slot's vault, unless it is locked (then `when_locked` is
// the answer), with vault.json.lock held (taken here, unless the caller's hold already has it) and the map brought
// up to the file, handed to `step`. In the process's one order: vault.json.lock first, then the slot's lock, so
// that the slot's lock is never held while the file is waited for (a hold_file of another thread holds the file
// and then takes the slot's lock for its change).
template <class T, class Step>
Result<T> on_vault_file(VaultSlot& slot, bool file_held, Result<T> when_locked, Step step) {
    std::optional<store::LockFile> lock;
    if (!file_held) {
        auto path = vault_path(slot);
        if (!path) return path.failure();
        if (!*path) return when_locked;
        auto taken = lock_and_settle(**path);
        if (!taken) return taken.failure();
        lock = std::move(*taken);
    }
    auto held = slot.lock();
    if (!held) return held.failure();
    // Locked meanwhile, or unlocked again from another file: the file held is not that vault's.
    if (!**held || (lock && lock->path() != store::vault_lock_path((**held)->path))) return when_locked;
    Vault& vault = ***held;
    if (auto taken = take_file_map(vault); !taken) return taken.failure();
    return step(vault);
}

// What is kept to give back, made in the map and sealed: those the file still holds as put get what they held
// before, the others are dropped. On a refused seal the map is as it was and they stay kept.
Result<void> make_kept(Vault& vault, std::vector<book::GiveBack>& kept) {
    if (kept.empty()) return ok();
    std::vector<std::pair<std::string, std::optional<cred::Secret>>> undo;  // what each changed id held
    for (book::GiveBack& back : kept) {
        auto found = vault.secrets.find(back.id);
        std::optional<cred::Secret> now;
        if (found != vault.secrets.end()) now = found->second.copy();
        if (!book::still_put(back, now)) continue;
        undo.emplace_back(back.id, std::move(now));
        if (back.before)
            vault.secrets.insert_or_assign(back.id, back.before->copy());
        else
            vault.secrets.erase(back.id);
    }
    if (!undo.empty()) {
        if (auto sealed = seal_vault(vault); !sealed) {
            for (auto one = undo.rbegin(); one != undo.rend(); ++one)
                if (one->second)
                    vault.secrets.insert_or_assign(one->first, std::move(*one->second));
                else
                    vault.secrets.erase(one->first);
            return sealed.failure();
        }
    }
    kept.clear();
    return ok();
}

}  // namespace

template <class T, class Step>
Result<T> SlotPasswords::on_vault_file_to_change(Result<T> when_locked, Step step) {
    return on_vault_file<T>(slot_, held_here(), std::move(when_locked), [&](Vault& vault) -> Result<T> {
        // A refused seal here leaves them kept; the change below tries its own seal all the same.
        (void)make_kept(vault, kept_);
        return step(vault);
    });
}

Result<void> SlotPasswords::give_back(std::vector<book::GiveBack> back) {
    {
        auto held = slot_.lock();
        if (!held) return held.failure();
        for (book::GiveBack& one : back) kept_.push_back(std::move(one));
        if (kept_.empty()) return ok();
    }
    return on_vault_file<void>(slot_, held_here(), fail(said::unlock_first),
                               [&](Vault& vault) { return make_kept(vault, kept_); });
}

namespace {

// vault.json.lock as hold_file keeps it; the thread's mark goes with it.
class SlotFileHold final : public book::VaultAccess::FileHold {
public:
    SlotFileHold(store::LockFile lock, std::mutex& turn, std::optional<std::thread::id>& holder)
        : lock_(std::move(lock)), turn_(turn), holder_(holder) {}
    ~SlotFileHold() override {
        std::lock_guard held(turn_);
        holder_.reset();
    }

private:
    store::LockFile lock_;
    std::mutex& turn_;
    std::optional<std::thread::id>& holder_;
};

// vault.json.lock held by its path alone, while the vault is locked here (or unlocked from another file).
class PathFileHold final : public book::VaultAccess::FileHold {
public:
    explicit PathFileHold(store::LockFile lock) : lock_(std::move(lock)) {}

private:
    store::LockFile lock_;
};

}  // namespace

bool SlotPasswords::held_here() {
    std::lock_guard held(holder_turn_);
    return holder_ == std::this_thread::get_id();
}

Result<std::unique_ptr<book::VaultAccess::FileHold>> SlotPasswords::hold_file() {
    if (held_here()) {
        // Held already, by an outer hold of this thread.
        auto open = unlocked();
        if (!open) return open.failure();
        if (!*open) return std::unique_ptr<FileHold>();
        return std::make_unique<FileHold>();
    }
    // Taken before the slot's lock, as every change takes it: the slot's lock is not held across the wait.
    auto path = vault_path(slot_);
    if (!path) return path.failure();
    if (!*path) return std::unique_ptr<FileHold>();
    auto lock = lock_and_settle(**path);
    if (!lock) return lock.failure();
    std::lock_guard marking(holder_turn_);
    holder_ = std::this_thread::get_id();
    return std::unique_ptr<FileHold>(std::make_unique<SlotFileHold>(std::move(*lock), holder_turn_, holder_));
}

Result<std::unique_ptr<book::VaultAccess::FileHold>> SlotPasswords::hold_left_journal(
    const std::filesystem::path& book_path) {
    const std::filesystem::path path = book_path.parent_path() / "vault.json";
    if (held_here() || !journal_stands(path)) return std::unique_ptr<FileHold>();
    // The vault unlocked from this file: held as its changes hold it, so that any later call of this thread uses it.
    auto open = vault_path(slot_);
    if (!open) return open.failure();
    if (*open && *open == path) return hold_file();
    auto lock = lock_and_settle(path);
    if (!lock) return lock.failure();
    return std::unique_ptr<FileHold>(std::make_unique<PathFileHold>(std::move(*lock)));
}

Result<bool> SlotPasswords::unlocked() {
    auto held = slot_.lock();
    if (!held) return held.failure();
    return (*held)->has_value();
}

Result<std::optional<cred::Secret>> SlotPasswords::read(const std::string& id) {
    auto held = slot_.lock();
    if (!held) return held.failure();
    if (!**held) return fail(said::unlock_first);
    const Secrets& secrets = (**held)->secrets;
    auto found = secrets.find(id);
    if (found == secrets.end()) return std::optional<cred::Secret>();
    return std::optional<cred::Secret>(found->second.copy());
}

Result<std::optional<cred::Secret>> SlotPasswords::read_current(const std::string& id) {
    return on_vault_file<std::optional<cred::Secret>>(slot_, held_here(), fail(said::unlock_first),
                                                      [&](Vault& vault) -> Result<std::optional<cred::Secret>> {
                                                          auto found = vault.secrets.find(id);
                                                          if (found == vault.secrets.end())
                                                              return std::optional<cred::Secret>();
                                                          return std::optional<cred::Secret>(found->second.copy());
                                                      });
}

Result<std::string> SlotPasswords::tag(std::string_view id, const cred::Secret& password) {
    auto held = slot_.lock();
    if (!held) return held.failure();
    if (!**held) return fail(said::unlock_first);
    return password_tag((**held)->key, id, password.text());
}

Result<bool> SlotPasswords::holds_tagged(const std::string& id, std::string_view tag) {
    return on_vault_file<bool>(slot_, held_here(), fail(said::unlock_first), [&](Vault& vault) -> Result<bool> {
        auto found = vault.secrets.find(id);
        return found != vault.secrets.end() && password_tag(vault.key, id, found->second.text()) == tag;
    });
}

Result<void> SlotPasswords::keep_former(const std::filesystem::path& book_path,
                                        const std::vector<book::Versions>& deciding) {
    auto path = vault_path(slot_);
    if (!path) return path.failure();
    if (!*path) return ok();
    if (auto written = write_journal(**path, book_path, deciding); !written) return written;
    journaled_ = *path;
    return ok();
}

Result<void> SlotPasswords::settle_former(bool committed) {
    if (!journaled_) return ok();
    const std::filesystem::path path = *std::exchange(journaled_, std::nullopt);
    if (auto settled = settle_journal(path, committed); !settled) return settled;
    if (committed) return ok();
    // The map brought to the file put back, so that what this process holds is what vault.json holds.
    return reload();
}

Result<void> SlotPasswords::reload() {
    return on_vault_file<void>(slot_, held_here(), ok(), [](Vault&) { return ok(); });
}

namespace {

// Where `id` is or would go in the map, found from `hint` (just after the id changed before) when the ids come
// in ascending order, else searched for from the root.
Secrets::iterator place_of(Secrets& secrets, Secrets::iterator hint, std::string_view id) {
    const bool after_previous = hint == secrets.begin() || std::string_view(std::prev(hint)->first) < id;
    const bool before_next = hint == secrets.end() || !(std::string_view(hint->first) < id);
    if (after_previous && before_next) return hint;
    return secrets.lower_bound(std::string(id));
}

// One change made in the map; gives what the id held before it.
std::optional<cred::Secret> change_one(Secrets& secrets, Secrets::iterator& hint, std::string_view id,
                                       const cred::Secret* password) {
    auto at = place_of(secrets, hint, id);
    const bool held = at != secrets.end() && at->first == id;
    std::optional<cred::Secret> before;
    if (held) before = std::move(at->second);
    if (password && held) {
        at->second = password->copy();
        hint = std::next(at);
    } else if (password) {
        // Placed just before `at`, which is where the next id in order goes: no walk from the new node to it.
        secrets.emplace_hint(at, std::string(id), password->copy());
        hint = at;
    } else if (held) {
        hint = secrets.erase(at);
    }
    return before;
}

// One id's change made in the map and sealed. A refused seal gives the id back what it held, so that the map
// stays the one the file holds: the next sign-in sends what vault.json keeps. Removing what is not there writes
// nothing.
Result<void> change_and_seal(Vault& vault, const std::string& id, const cred::Secret* password) {
    auto hint = vault.secrets.begin();
    std::optional<cred::Secret> before = change_one(vault.secrets, hint, id, password);
    if (!password && !before) return ok();
    auto sealed = seal_vault(vault);
    if (!sealed) {
        hint = vault.secrets.begin();
        (void)change_one(vault.secrets, hint, id, before ? &*before : nullptr);
    }
    return sealed;
}

}  // namespace

Result<void> SlotPasswords::put(const std::string& id, const cred::Secret& password) {
    return on_vault_file_to_change<void>(fail(said::unlock_first),
                                         [&](Vault& vault) { return change_and_seal(vault, id, &password); });
}

Result<void> SlotPasswords::remove(const std::string& id) {
    return on_vault_file_to_change<void>(ok(), [&](Vault& vault) { return change_and_seal(vault, id, nullptr); });
}

Result<book::VaultAccess::Before> SlotPasswords::change_all(const std::vector<Change>& changes) {
    const bool puts = std::any_of(changes.begin(), changes.end(), [](const Change& c) { return c.second; });
    Result<Before> when_locked =
        puts ? Result<Before>(fail(said::unlock_first)) : Result<Before>(Before(changes.size()));
    if (changes.empty()) return when_locked;
    return on_vault_file_to_change<Before>(std::move(when_locked), [&](Vault& vault) -> Result<Before> {
        Before before;
        before.reserve(changes.size());
        bool changed = puts;
        auto hint = vault.secrets.begin();
        for (const auto& [id, password] : changes) {
            before.push_back(change_one(vault.secrets, hint, id, password));
            changed = changed || before.back().has_value();
        }
        if (!changed) return before;
        auto sealed = seal_vault(vault);
        if (sealed) return before;
        // Undone from the last change back, so that the map is the one before, passwords and all.
        hint = vault.secrets.begin();
        for (std::size_t i = changes.size(); i-- > 0;)
            (void)change_one(vault.secrets, hint, changes[i].first, before[i] ? &*before[i] : nullptr);
        return sealed.failure();
    });
}

}  // namespace pellora::vault
