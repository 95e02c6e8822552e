// A worker for the vault's multi-process tests: one process of the application over a data folder, running
// the real commands through the dispatcher as the launcher page would.
//
//   vault_worker create <data> <master>
//     vault_create; prints the answer ("null", or "refused: " and the sentence).
//   vault_worker unlock <data> <master> <times>
//     vault_unlock that many times in a row; prints each answer on a line.
//   vault_worker keep <data> <master> <worker> <rounds>
//     Unlocks, then round after round saves a new entry kept in the vault with a password of its own, and
//     every third round deletes the entry saved two rounds before. Prints "id password" for every entry it
//     saved and did not delete, once it is done. Ends with code 3 at the first refusal (printed on stderr).
//   vault_worker churn <data> <master>
//     Unlocks, then keeps saving and deleting entries kept in the vault until it is killed.
//   vault_worker export <data> <master> <go> <passphrase>
//     Unlocks and prints "unlocked", waits until the file <go> is there, then exports the address book with
//     its passwords under the passphrase and prints the answer (the export's path as a JSON string).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/decode.hpp"
#include "json/reader.hpp"
#include "testkit/worker_process.hpp"

namespace {

using namespace pellora;

using Process = testkit::WorkerProcess;

std::string quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string master_args(const std::string& master) { return "{\"master\":" + quote(master) + "}"; }

std::string save_args(const std::string& name, const std::string& password) {
    return R"({"req":{"entry":{"id":"","name":)" + quote(name) +
           R"(,"address":"10.0.0.1","user":"admin","store":"vault","group":""},"password":)" + quote(password) + "}}";
}

std::string id_of(const std::string& answer) {
    auto value = json::parse(answer);
    if (!value) return {};
    const json::Value* id = value->find("id");
    return id && id->is_string() ? id->text : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 3) return 2;
    const std::string mode = args[0];
    Process p(args[1]);
    const std::string master = args[2];

    if (mode == "create") {
        std::cout << p.call("vault_create", master_args(master)) << std::endl;
        return 0;
    }
    if (mode == "unlock" && args.size() == 4) {
        for (int i = 0; i < std::stoi(args[3]); ++i)
            std::cout << p.call("vault_unlock", master_args(master)) << std::endl;
        return 0;
    }
    if (mode == "export" && args.size() == 5) {
        if (auto unlocked = p.call("vault_unlock", master_args(master)); unlocked != "null")
            return testkit::refused("vault_unlock", unlocked);
        std::cout << "unlocked" << std::endl;
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!std::filesystem::exists(args[3]) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::cout << p.call("book_export", "{\"passphrase\":" + quote(args[4]) + ",\"withPasswords\":true}")
                  << std::endl;
        return 0;
    }
    if ((mode == "keep" && args.size() == 5) || mode == "churn") {
        if (auto unlocked = p.call("vault_unlock", master_args(master)); unlocked != "null")
            return testkit::refused("vault_unlock", unlocked);
        const std::string worker = mode == "keep" ? args[3] : "churn";
        const int rounds = mode == "keep" ? std::stoi(args[4]) : -1;
        std::vector<std::pair<std::string, std::string>> kept;  // id, password; "" once deleted
        for (int round = 0; rounds < 0 || round < rounds; ++round) {
            const std::string password = "pw " + worker + " " + std::to_string(round) + " \"q\\ é";
            std::string saved = p.call("book_save", save_args(worker + "-" + std::to_string(round), password));
            const std::string id = id_of(saved);
            if (id.empty()) return testkit::refused("book_save", saved);
            kept.emplace_back(id, password);
            if (round % 3 == 2) {
                auto& gone = kept[kept.size() - 3];
                std::string deleted = p.call("book_delete", "{\"id\":" + quote(gone.first) + "}");
                if (deleted != "null") return testkit::refused("book_delete", deleted);
                gone.first.clear();
            }
        }
        for (const auto& [id, password] : kept)
            if (!id.empty()) std::cout << id << " " << password << "\n";
        return 0;
    }
    return 2;
}
