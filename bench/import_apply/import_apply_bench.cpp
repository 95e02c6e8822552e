// Applying an import of 10,000 new entries, each with its password for the vault, into an empty book:
// book_import_apply through the real dispatcher (the plan made again, every entry made ready, the passwords
// kept in the vault, the book written, under addressbook.json's lock file), beside the floor that any such
// apply pays: one seal of a vault holding those 10,000 passwords and one atomic write of a book of those
// 10,000 entries, measured in the same run. The floor runs where the apply's work runs, on the runtime's
// blocking pool handed over from a task: the two then meet the same processor, and are handed over alike.
#include <cstdlib>
#include <string>

#include "benchkit/benchkit.hpp"
#include "benchkit/commands.hpp"
#include "book/book_file.hpp"
#include "commands/reload_stores.hpp"
#include "export/pending_import.hpp"
#include "store/atomic_write.hpp"
#include "vault/vault_testkit.hpp"

namespace {

using namespace pellora;

constexpr int count = 10000;

book::Entry device_entry(int i) {
    return book::Entry{"there-" + std::to_string(100000 + i),
                       "Router " + std::to_string(i),
                       "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1",
                       "admin",
                       book::Store::vault,
                       i % 7 ? "" : "lab"};
}

std::string password(int i) { return "password " + std::to_string(i) + " of the import"; }

exports::PendingImport waiting_import() {
    exports::PendingImport pending;
    for (int i = 0; i < count; ++i) {
        pending.payload.entries.push_back(device_entry(i));
        pending.payload.passwords.emplace(pending.payload.entries.back().id, cred::Secret(password(i)));
    }
    return pending;
}

}  // namespace

int main() {
    benchkit::DataFolder folder;
    const std::string empty_book = book::book_text({}, {});
    if (!store::write_atomically(folder / "addressbook.json", empty_book)) return 1;
    auto unlocked = vault::unlocked_for_tests(folder / "vault.json");

    benchkit::CommandLayer layer(folder.facts());
    **layer.state.vault.lock() = std::move(unlocked);

    // Untimed, after every run: the book and the vault emptied again, the launcher's own copies of them too (as
    // when an apply starts on stores it has already read, and not on a book of 10,000 entries to drop first), and
    // the import waiting again.
    auto settle = [&] {
        if (!store::write_atomically(folder / "addressbook.json", empty_book)) std::abort();
        commands::reload_stores(layer.state);
        {
            auto held = layer.state.vault.lock();
            vault::Vault& vault = ***held;
            vault.secrets.clear();
            if (!vault::seal_vault(vault)) std::abort();
        }
        (*layer.state.pending_import.lock())->replace(waiting_import());
    };
    settle();

    std::string answer;
    auto apply = [&] { answer = layer.call("book_import_apply", R"({"choices":{}})").text; };

    // The floor's own vault (the same key and parameters, another file) and book.
    vault::Vault floor_vault = vault::unlocked_for_tests(folder / "floor-vault.json");
    for (int i = 0; i < count; ++i)
        floor_vault.secrets.emplace(device_entry(i).id.substr(6) + "abcdefghij", cred::Secret(password(i)));
    book::Book floor_book{folder / "floor-book.json"};
    for (int i = 0; i < count; ++i) {
        floor_book.entries.push_back(device_entry(i));
        floor_book.entries.back().id = std::to_string(1000000000000000 + i);
    }
    auto floor = [&] {
        if (!vault::seal_vault(floor_vault)) std::abort();
        if (!book::write_book(floor_book)) std::abort();
    };

    // In turn, so that a change of the machine's load weighs on both alike.
    const auto [applied, least] = benchkit::measure_in_turn(
        apply, [&] { layer.on_blocking_pool(floor); }, 7, 3.0, 30, settle);

    benchkit::Report report("import apply, 10,000 new entries with vault passwords into an empty book");
    report.time("floor: one vault seal + one atomic write of the book (median)", least);
    report.time("book_import_apply (median)", applied);
    report.value("answer", answer);
    const bool goal_met = applied.median <= 1.5 * least.median;
    report.ratio("book_import_apply / floor", applied, least, goal_met ? "goal <= 1.5: met" : "goal <= 1.5: MISSED");
    report.print();
    return 0;
}
