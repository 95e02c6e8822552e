// Applying an import of 10,000 new entries into an empty book, in two shapes: every password for the vault, and
// the stores in turn (vault, credential store, vault, …), as a book that keeps some passwords in each exports
// them, waiting as a preview leaves it (the export opened and its entries indexed). Each is book_import_apply
// through the real dispatcher (the plan made again, every entry made ready, the book written beside its file,
// the passwords kept, the book put in place, under addressbook.json's lock file),
// beside the floor that any such apply pays: one seal of a vault holding its vault passwords, one atomic write
// of a book of those 10,000 entries and, for the mixed shape, its passwords put into the benchmark's credential
// store, measured in the same run. The floor runs where the apply's work runs, on the runtime's blocking pool
// handed over from a task: the two then meet the same processor, and are handed over alike.
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "benchkit/benchkit.hpp"
#include "benchkit/commands.hpp"
#include "book/book_file.hpp"
#include "book/passwords.hpp"
#include "commands/reload_stores.hpp"
#include "testkit/fake_store.hpp"
#include "transfer/pending_import.hpp"
#include "store/atomic_write.hpp"
#include "vault/vault_slot.hpp"
#include "testkit/unlocked_vault.hpp"

namespace {

using namespace pellora;

constexpr int count = 10000;

using StoreOf = std::function<book::Store(int)>;

book::Entry device_entry(int i, book::Store store) {
    return book::Entry{"there-" + std::to_string(100000 + i),
                       "Router " + std::to_string(i),
                       "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1",
                       "admin",
                       store,
                       i % 7 ? "" : "lab"};
}

std::string password(int i) { return "password " + std::to_string(i) + " of the import"; }

transfer::PendingImport waiting_import(const StoreOf& store_of) {
    transfer::Payload payload;
    for (int i = 0; i < count; ++i) {
        payload.entries.push_back(device_entry(i, store_of(i)));
        payload.passwords.emplace(payload.entries.back().id, cred::Secret(password(i)));
    }
    return transfer::PendingImport(std::move(payload));
}

void measure_shape(const std::string& title, const StoreOf& store_of) {
    benchkit::DataFolder folder;
    const std::string empty_book = book::book_text({}, {});
    if (!store::write_atomically(folder / "addressbook.json", empty_book, {.most_bytes = store::not_read_back}))
        std::abort();
    auto unlocked = vault::unlocked_for_tests(folder / "vault.json");

    benchkit::CommandLayer layer(folder.facts());
    **layer.state.vault.lock() = std::move(unlocked);

    // The floor's own vault (the same key and parameters, another file) holding its passwords, book and
    // credential store.
    vault::Vault floor_vault = vault::unlocked_for_tests(folder / "floor-vault.json");
    book::Book floor_book{folder / "floor-book.json"};
    std::vector<cred::Secret> floor_passwords;
    for (int i = 0; i < count; ++i) {
        floor_book.entries.push_back(device_entry(i, store_of(i)));
        floor_book.entries.back().id = std::to_string(1000000000000000 + i);
        floor_passwords.emplace_back(password(i));
        if (store_of(i) == book::Store::vault)
            floor_vault.secrets.emplace(floor_book.entries.back().id, cred::Secret(password(i)));
    }
    std::unique_ptr<cred::FakeStore> floor_credentials;
    vault::VaultSlot no_vault;  // the credential store's puts never reach it
    vault::SlotPasswords no_vault_passwords(no_vault);

    // Untimed, after every run: the book, the vaults and the credential stores emptied again, the launcher's own
    // copies of them too (as when an apply starts on stores it has already read, and not on a book of 10,000
    // entries to drop first), and the import waiting again.
    auto settle = [&] {
        if (!store::write_atomically(folder / "addressbook.json", empty_book, {.most_bytes = store::not_read_back}))
            std::abort();
        commands::reload_stores(layer.state);
        {
            auto held = layer.state.vault.lock();
            vault::Vault& vault = ***held;
            vault.secrets.clear();
            if (!vault::seal_vault(vault)) std::abort();
        }
        layer.state.credentials = std::make_unique<cred::FakeStore>();
        floor_credentials = std::make_unique<cred::FakeStore>();
        (*layer.state.pending_import.lock())->replace(waiting_import(store_of));
    };
    settle();

    std::string answer;
    auto apply = [&] { answer = layer.call("book_import_apply", R"({"choices":{}})").text; };
    auto floor = [&] {
        book::Keepers keepers{*floor_credentials, no_vault_passwords};
        for (int i = 0; i < count; ++i)
            if (floor_book.entries[i].store == book::Store::credman &&
                !book::put_entry_password(keepers, floor_book.entries[i], floor_passwords[i]))
                std::abort();
        if (!vault::seal_vault(floor_vault)) std::abort();
        if (!book::write_book(floor_book)) std::abort();
    };

    // In turn, so that a change of the machine's load weighs on both alike.
    const auto [applied, least] = benchkit::measure_in_turn(
        apply, [&] { layer.on_blocking_pool(floor); }, 7, 3.0, 30, settle);

    benchkit::Report report(title);
    report.time("floor: one vault seal + one atomic write of the book + the credential store's puts (median)", least);
    report.time("book_import_apply (median)", applied);
    report.value("answer", answer);
    const bool goal_met = applied.median <= 1.5 * least.median;
    report.ratio("book_import_apply / floor", applied, least, goal_met ? "goal <= 1.5: met" : "goal <= 1.5: MISSED");
    report.print();
}

}  // namespace

int main() {
    measure_shape("import apply, 10,000 new entries with vault passwords into an empty book",
                  [](int) { return book::Store::vault; });
    measure_shape("import apply, 10,000 new entries into an empty book, vault and credential store in turn",
                  [](int i) { return i % 2 ? book::Store::credman : book::Store::vault; });
    return 0;
}
