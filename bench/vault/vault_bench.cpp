// vault_unlock as the page calls it (the dispatcher, the blocking job that reads vault.json, derives the key and
// opens the file, the store reload, the clean-up under both lock files, the slot), side by side with
// libargon2's own derivation at the parameters the vault is written with: the floor no unlock can go under.
#include <argon2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "benchkit/benchkit.hpp"
#include "benchkit/commands.hpp"
#include "book/book_file.hpp"
#include "store/atomic_write.hpp"
#include "text/hex.hpp"
#include "vault/vault.hpp"

using namespace pellora;

int main() {
    benchkit::DataFolder data;
    const std::string master = "a master password for the benchmark";

    // A vault keeping the passwords of 50 entries, all of which the address book still keeps there, so that an
    // unlock reads, opens and checks everything but writes nothing (as most unlocks do).
    auto made = vault::create_vault_job(data / "vault.json", cred::Secret(master));
    if (!made) {
        std::fprintf(stderr, "%s\n", made.error().c_str());
        return 1;
    }
    std::vector<book::Entry> entries;
    for (int i = 0; i < 50; ++i) {
        std::string id = text::hex_encode(std::string(8, static_cast<char>(i)));
        entries.push_back(book::Entry{id, "router " + std::to_string(i), "10.0.0." + std::to_string(i + 1), "admin",
                                      book::Store::vault, ""});
        made->secrets.emplace(id, cred::Secret("password of router " + std::to_string(i)));
    }
    if (!vault::seal_vault(*made)) return 1;
    if (!store::write_atomically(data / "addressbook.json", book::book_text(entries, {}),
                                 {.most_bytes = store::not_read_back}))
        return 1;

    state::StartFacts facts = data.facts();
    facts.portable = true;
    benchkit::CommandLayer layer(std::move(facts));
    const std::string args = "{\"master\":\"" + master + "\"}";

    bool failed = false;
    const auto unlock = [&] {
        if (layer.call("vault_unlock", args).text != "null") failed = true;
    };
    const auto salt = *text::hex_decode(made->kdf.salt);
    const auto floor = [&] {
        std::uint8_t key[32];
        argon2id_hash_raw(made->kdf.t, made->kdf.m_kib, made->kdf.p, master.data(), master.size(), salt.data(),
                          salt.size(), key, sizeof key);
    };
    auto [ours, theirs] = benchkit::measure_in_turn(unlock, floor, 10, 6.0, 40);
    if (failed) {
        std::fprintf(stderr, "vault_unlock did not answer null\n");
        return 1;
    }

    benchkit::Report report("vault_unlock at the written parameters (Argon2id 64 MiB, 3 passes, 1 lane; 50 passwords)");
    report.time("vault_unlock through the dispatcher (median)", ours);
    report.time("libargon2 argon2id_hash_raw alone (median)", theirs);
    report.ratio("vault_unlock / libargon2", ours, theirs, "goal <= 1.05");
    report.print();
    return 0;
}
