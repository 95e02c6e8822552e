#pragma once
// The stores a test of the book's passwords works on: the book's file in a folder of its own, a credential store in
// memory, a real vault file unlocked in its slot, and the keepers over them. A test fixture derives from it besides
// its gtest base.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "book/book.hpp"
#include "book/book_file.hpp"
#include "book/passwords.hpp"
#include "store/atomic_write.hpp"
#include "testkit/fake_store.hpp"
#include "testkit/testkit.hpp"
#include "testkit/unlocked_vault.hpp"
#include "vault/vault_slot.hpp"

namespace pellora::book {

struct BookStores {
    BookStores() { **slot.lock() = vault::unlocked_for_tests(dir / "vault.json"); }

    void write_book(const std::vector<Entry>& entries) {
        ASSERT_TRUE(store::write_atomically(book_path, book_text(entries, {}), {.most_bytes = store::not_read_back}));
    }
    // The records of owed credential-store removals that lie beside the book.
    std::vector<std::filesystem::path> records() {
        std::vector<std::filesystem::path> found;
        for (const auto& file : std::filesystem::directory_iterator(dir.path()))
            if (file.path().filename().string().starts_with("addressbook.owed")) found.push_back(file.path());
        return found;
    }

    testkit::TempDir dir;
    std::filesystem::path book_path = dir / "addressbook.json";
    cred::FakeStore credentials;
    vault::VaultSlot slot;
    vault::SlotPasswords vault{slot};
    Keepers keepers{credentials, vault};
};

}  // namespace pellora::book
