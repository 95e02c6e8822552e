// sealed-files export <file> <passphrase> <count>
//   Writes an export of <count> entries, each kept in the vault with a password of its own: entry i has the id
//   "e" and i in 15 digits, the address 10.<i / 250>.<i % 250>.1 and the password "password <i>".
// sealed-files vault <vault.json> <master>
//   Prints every password the vault holds, one "id password" line each, in the order of the ids.
#include <cstdio>
#include <cstring>
#include <string>

#include "transfer/export_file.hpp"
#include "store/atomic_write.hpp"
#include "vault/vault.hpp"

namespace {

using namespace pellora;

std::string entry_id(int i) {
    std::string digits = std::to_string(i);
    return "e" + std::string(15 - digits.size(), '0') + digits;
}

int write_export(const char* file, const char* passphrase, int count) {
    transfer::Payload payload;
    for (int i = 0; i < count; ++i) {
        const std::string id = entry_id(i);
        payload.entries.push_back(book::Entry{id, "router " + std::to_string(i),
                                              "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1",
                                              "admin", book::Store::vault, ""});
        payload.passwords.emplace(id, cred::Secret("password " + std::to_string(i)));
    }
    auto sealed = transfer::seal_export(payload, passphrase, sealed::system_random());
    if (!sealed) {
        std::fprintf(stderr, "sealed-files: %s\n", sealed.error().c_str());
        return 1;
    }
    if (auto written = store::write_atomically(file, *sealed, {.most_bytes = store::not_read_back}); !written) {
        std::fprintf(stderr, "sealed-files: %s\n", written.error().c_str());
        return 1;
    }
    return 0;
}

int print_vault(const char* file, const char* master) {
    auto opened = vault::unlock_vault_job(file, cred::Secret(master));
    if (!opened) {
        std::fprintf(stderr, "sealed-files: %s\n", opened.error().c_str());
        return 1;
    }
    for (const auto& [id, password] : opened->secrets)
        std::printf("%s %.*s\n", id.c_str(), static_cast<int>(password.text().size()), password.text().data());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "export") == 0) return write_export(argv[2], argv[3], std::atoi(argv[4]));
    if (argc == 4 && std::strcmp(argv[1], "vault") == 0) return print_vault(argv[2], argv[3]);
    std::fputs("usage: sealed-files export <file> <passphrase> <count> | vault <vault.json> <master>\n", stderr);
    return 2;
}
