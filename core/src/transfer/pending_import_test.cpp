#include "transfer/pending_import.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>

namespace pellora::transfer {
namespace {

// The index names, for each export entry, the very password the waiting export holds for its id (none when it
// carries none), and whether an earlier entry has the id. Compared by address: a pointer left to a password the
// export no longer holds is found without reading through it.
void expect_index_of_its_payload(const PendingImport& pending, const char* after) {
    const Payload& payload = pending.payload();
    const ExportIndex& index = pending.index();
    ASSERT_EQ(index.passwords.size(), payload.entries.size()) << after;
    ASSERT_EQ(index.repeated.size(), payload.entries.size()) << after;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < payload.entries.size(); ++i) {
        const std::string& id = payload.entries[i].id;
        const auto held = payload.passwords.find(id);
        const cred::Secret* expected = held == payload.passwords.end() ? nullptr : &held->second;
        EXPECT_EQ(index.passwords[i], expected) << after << ": entry " << i << " (" << id << ")";
        EXPECT_EQ(index.repeated[i], !seen.insert(id).second) << after << ": entry " << i << " (" << id << ")";
    }
}

Payload opened_export() {
    Payload payload;
    for (const char* id : {"a", "b", "a", "c", "a", "b", "d"})
        payload.entries.push_back(
            book::Entry{id, std::string("n-") + id, "10.0.0.1", "admin", book::Store::credman, ""});
    payload.passwords.emplace("a", cred::Secret("pw-a"));
    payload.passwords.emplace("c", cred::Secret("pw-c"));
    payload.passwords.emplace("d", cred::Secret("pw-d"));
    payload.passwords.emplace("nobody", cred::Secret("pw-of-no-entry"));
    return payload;
}

// A waiting import is moved on every road it takes: into the slot (over another one waiting), out of it for an
// apply, back into it after a refusal, and away with the apply's answer. Its index must name its own passwords
// after each of them.
TEST(PendingImport, TheIndexNamesTheExportsOwnPasswordsAfterEveryMove) {
    PendingImport opened(opened_export());
    expect_index_of_its_payload(opened, "opened");

    std::optional<PendingImport> slot(std::move(opened));
    expect_index_of_its_payload(*slot, "moved into the slot");

    PendingImport newer(opened_export());
    slot = std::move(newer);  // a newer preview over the one waiting
    expect_index_of_its_payload(*slot, "moved over another");

    std::optional<PendingImport> taken = std::exchange(slot, std::nullopt);
    expect_index_of_its_payload(*taken, "taken");

    slot = std::move(*taken);  // given back after a refused apply
    expect_index_of_its_payload(*slot, "given back");

    std::optional<PendingImport> released(std::move(*slot));
    slot.reset();
    expect_index_of_its_payload(*released, "released");
    ASSERT_EQ(released->index().passwords[0], &released->payload().passwords.at("a"));
    EXPECT_EQ(released->index().passwords[0]->view(), "pw-a");
}

}  // namespace
}  // namespace pellora::transfer
