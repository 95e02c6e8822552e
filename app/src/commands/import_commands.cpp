#include "commands/import_commands.hpp"

#include <algorithm>
#include <mutex>

#include "book/book_file.hpp"
#include "commands/helpers.hpp"
#include "commands/reload_stores.hpp"
#include "commands/stores.hpp"
#include "transfer/export_file.hpp"
#include "transfer/import_apply.hpp"
#include "runtime/runtime.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "said/said.hpp"

namespace pellora::commands {

Result<void> read_value(const json::Value& value, Choices& out) { return json::read_value(value, out.by_id); }

namespace {

// A copy of the book's entries to plan against; none while the book has not been read.
Result<std::vector<book::Entry>> book_entries(state::AppState& state) {
    auto book = store_if_read(state.book);
    if (!book) return book.failure();
    if (!book.read()) return std::vector<book::Entry>();
    return book::clone_entries(book->entries);
}

// The vault must be open before anything is written when a password is to be kept in it.
Result<void> vault_check(state::AppState& state, const std::vector<transfer::ImportWrite>& writes) {
    const bool into_vault = std::any_of(writes.begin(), writes.end(), [](const transfer::ImportWrite& write) {
        return write.password && write.entry.store == book::Store::vault;
    });
    if (!into_vault) return ok();
    auto unlocked = state.vault_passwords->unlocked();
    if (!unlocked) return unlocked.failure();
    if (!*unlocked) return fail(said::unlock_or_create);
    return ok();
}

// The plan as the page shows it: every item in the export's order, each entry in its compact form, and how
// many passwords come along for the entries the import adds or replaces. Never a password.
// `plan` is plan_import's of the waiting export, one item per export entry in its order, as `index` is.
JsonText preview_answer(const std::vector<transfer::ImportItem>& plan, const transfer::ExportIndex& index) {
    json::Writer out;
    std::uint64_t passwords = 0;
    out.begin_object().key("items").begin_array();
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const transfer::ImportItem& item = plan[i];
        out.begin_object().member("kind", transfer::item_kind_word(item.kind));
        switch (item.kind) {
            case transfer::ItemKind::same: out.member("id", item.id); break;
            case transfer::ItemKind::conflict:
                out.key("mine");
                book::write_entry(item.mine, out);
                [[fallthrough]];
            case transfer::ItemKind::fresh:
            case transfer::ItemKind::twice:
                out.key("theirs");
                book::write_entry(item.theirs, out);
                break;
        }
        out.end_object();
        if ((item.kind == transfer::ItemKind::fresh || item.kind == transfer::ItemKind::conflict) && index.passwords[i])
            ++passwords;
    }
    out.end_array().member("passwords", passwords).end_object();
    return JsonText{out.take()};
}

JsonText applied_answer(std::uint64_t written, const transfer::Applied& applied) {
    json::Writer out;
    out.begin_object()
        .member("written", written)
        .member("kept", applied.kept)
        .member("same", applied.same)
        .member("twice", applied.twice)
        .end_object();
    return JsonText{out.take()};
}

}  // namespace

boost::asio::awaitable<Outcome> book_import_preview(const Caller& caller, state::AppState& state, std::string text,
                                                    cred::Secret passphrase) {
    // The file is opened off the window's thread: the derivation takes what the file asks for.
    auto job = co_await caller.runtime.blocking(
        [&]() -> std::optional<Result<transfer::Payload>> { return transfer::open_export(text, passphrase.text()); });
    Result<transfer::Payload>& opened = *job;
    if (!opened) co_return opened.failure();

    reload_stores(state);
    auto mine = book_entries(state);
    if (!mine) co_return mine.failure();
    transfer::PendingImport pending(std::move(*opened));
    const auto plan = transfer::plan_import(*mine, pending.payload().entries, pending.index());
    JsonText answer = preview_answer(plan, pending.index());

    auto held = state.pending_import.lock();
    if (!held) co_return held.failure();
    // The earlier pending import, if any, goes here and its passwords are wiped.
    (*held)->replace(std::move(pending));
    co_return answer;
}

namespace {

// What one apply works on: the import it took, the book's entries it planned against and the writes of that
// plan. For an import of thousands of entries their release (every password wiped first) takes milliseconds:
// it happens after the answer.
struct Applying {
    std::optional<transfer::PendingImport> taken;
    std::vector<book::Entry> mine;
    transfer::Applied applied;
};

// The apply's work on the import it took, from the plan to the last password step; see book_import_apply and
// transfer::carry_out. A refusal leaves in the import what a next apply may finish.
Outcome apply_taken(state::AppState& state, const Choices& choices, Applying& work) {
    transfer::PendingImport& pending = *work.taken;
    auto mine = book_entries(state);
    if (!mine) return mine.failure();
    work.mine = std::move(*mine);
    work.applied =
        transfer::plan_and_apply(work.mine, pending.payload().entries, pending.index(), choices.by_id, pending.owed);
    transfer::Applied& applied = work.applied;
    if (auto checked = vault_check(state, applied.writes); !checked) return checked.failure();
    // An apply with nothing to write needs no book read: carry_out then only makes what is owed in the credential
    // store, as every apply does.
    if (!applied.writes.empty() || !applied.elsewhere.empty()) {
        auto book = read_store(state.book, book_unread);
        if (!book) return book.failure();
    }

    const transfer::ImportSource source{pending.payload().entries, pending.index(), choices.by_id};
    transfer::Carried carried =
        transfer::carry_out(state.keepers(), book_path(state), source, work.mine, applied, pending.owed);
    if (carried.book) {
        // The book as written stands for the file until the next reload finds another writer's change.
        auto held = state.book.lock();
        if (held && **held) **held = std::move(*carried.book);
    }
    if (carried.refused) return *carried.refused;
    return applied_answer(carried.written, applied);
}

// An apply's answer, and what it worked on: that is let go of once the answer is on its way.
struct ApplyEnd {
    Outcome outcome;
    Applying work;
};

// The import an apply took goes back to the slot unless the apply succeeded, on every way out of it, an
// exception included: what a refused apply owes is kept for the next.
class PutBackInSlot {
public:
    PutBackInSlot(state::AppState& state, Applying& work) : state_(state), work_(work) {}
    ~PutBackInSlot() {
        if (succeeded_ || !work_.taken) return;
        if (auto held = state_.pending_import.lock_unless_poisoned()) (*held)->put_back(std::move(*work_.taken));
    }
    PutBackInSlot(const PutBackInSlot&) = delete;
    PutBackInSlot& operator=(const PutBackInSlot&) = delete;
    void succeeded() { succeeded_ = true; }

private:
    state::AppState& state_;
    Applying& work_;
    bool succeeded_ = false;
};

// One apply at a time, each on the import it takes out of the slot: the slot's lock is held only to take the
// import and to give back what a refusal leaves, never across the writes, which for a file of thousands of
// entries take long (a credential store call per password, made before the book's lock file is taken). A cancel or the
// launcher's close meanwhile is not kept waiting; it marks the import dropped, and a refused apply then keeps nothing.
ApplyEnd apply_pending(state::AppState& state, const Choices& choices) {
    std::lock_guard turn(state.import_apply_turn);
    ApplyEnd end{fail(said::import_nothing_pending), {}};
    {
        auto held = state.pending_import.lock();
        if (!held) return {held.failure(), {}};
        end.work.taken = (*held)->take();
    }
    if (!end.work.taken) return end;

    {
        PutBackInSlot put_back(state, end.work);
        end.outcome = apply_taken(state, choices, end.work);
        if (end.outcome) put_back.succeeded();
    }
    return end;
}

}  // namespace

boost::asio::awaitable<Outcome> book_import_apply(const Caller& caller, state::AppState& state, Choices choices) {
    // A close meanwhile waits for the apply's last password step; once the process is ending none starts.
    auto writing = state.write_jobs.begin();
    if (!writing) co_return writing.failure();
    // An import of thousands of entries keeps as many passwords, each a call to the credential store or a new
    // seal of the vault: the work runs off the window's thread, so that the page goes on drawing (its busy
    // state, its bar) until the answer comes.
    auto done =
        co_await caller.runtime.blocking([&]() -> std::optional<ApplyEnd> { return apply_pending(state, choices); });
    // Whatever did not go back to the slot goes here, its passwords wiped, without holding up the answer.
    caller.runtime.release(std::move(done->work));
    co_return std::move(done->outcome);
}

Outcome book_import_cancel(const Caller&, state::AppState& state) {
    auto held = state.pending_import.lock();
    if (!held) return held.failure();
    (*held)->drop();
    return JsonText::null();
}

}  // namespace pellora::commands
