// A worker for the store stress tests.
//
//   store_worker add <file> <worker> <threads> <rounds> [unlocked]
//     Each thread, round after round: take the file's lock file (unless "unlocked"), read the file, add one mark
//     naming the worker, thread and round to its list, write it back whole, let the lock go. A file that cannot
//     be read as a counter file ends the worker with exit code 3 and the sentence on standard error.
//   store_worker hold <file> <marker>
//     Takes the file's lock file, creates the marker file to say so, and waits with the lock held until killed.
//   store_worker churn <file> <text-a> <text-b>
//     Replaces the file with the contents of text-a, then text-b, and so on, until it is killed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "json/decode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "said/said.hpp"
#include "store/atomic_write.hpp"
#include "store/lock_file.hpp"
#include "store/read_file.hpp"

namespace {

using namespace pellora;
namespace fs = std::filesystem;

struct Counter {
    std::vector<std::string> marks;
};

Result<void> read_value(const json::Value& v, Counter& c) {
    return json::read_record(v, "struct Counter", {json::optional_field("marks", c.marks)});
}

Result<Counter> read_counter(const fs::path& file) {
    auto bytes = store::read_store_file(file);
    if (!bytes) return bytes.failure();
    Counter counter;
    if (!*bytes) return counter;
    auto value = json::parse(**bytes);
    if (!value)
        return fail(file.string() + " is damaged (" + value.error() +
                    "); it was not changed. Move it aside to start a new one.");
    if (auto r = read_value(*value, counter); !r)
        return fail(file.string() + " is damaged (" + r.error() +
                    "); it was not changed. Move it aside to start a new one.");
    return counter;
}

Result<void> add_mark(const fs::path& file, const std::string& mark, bool locked) {
    std::optional<store::LockFile> lock;
    if (locked) {
        auto taken = store::lock_store_file(file, said::book_busy);
        if (!taken) return taken.failure();
        lock.emplace(std::move(*taken));
    }
    auto counter = read_counter(file);
    if (!counter) return counter.failure();
    counter->marks.push_back(mark);
    // Widens the gap between reading and writing, where an unlocked writer loses others' changes.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    json::Writer w(json::Layout::pretty);
    w.begin_object().key("marks").begin_array();
    for (const auto& m : counter->marks) w.string(m);
    w.end_array().end_object();
    return store::write_atomically(file, w.text(), {.most_bytes = store::not_read_back});
}

int add(const fs::path& file, const std::string& worker, int threads, int rounds, bool locked) {
    std::vector<std::thread> running;
    std::vector<std::string> failures(threads);
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                auto added = add_mark(file, worker + "/" + std::to_string(t) + "/" + std::to_string(r), locked);
                if (!added) {
                    failures[t] = added.error();
                    return;
                }
            }
        });
    }
    for (auto& t : running) t.join();
    for (const auto& f : failures) {
        if (!f.empty()) {
            std::fprintf(stderr, "%s\n", f.c_str());
            return 3;
        }
    }
    return 0;
}

int hold(const fs::path& file, const fs::path& marker) {
    auto lock = store::lock_store_file(file, said::book_busy);
    if (!lock) {
        std::fprintf(stderr, "%s\n", lock.error().c_str());
        return 3;
    }
    if (!store::write_atomically(marker, "held", {.most_bytes = store::not_read_back})) return 3;
    for (;;) pause();
}

int churn(const fs::path& file, const fs::path& a, const fs::path& b) {
    auto text_a = store::read_store_file(a);
    auto text_b = store::read_store_file(b);
    if (!text_a || !text_b || !*text_a || !*text_b) return 2;
    for (bool first = true;; first = !first) {
        auto written = store::write_atomically(file, first ? **text_a : **text_b, {.most_bytes = store::not_read_back});
        if (!written) {
            std::fprintf(stderr, "%s\n", written.error().c_str());
            return 3;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 5 && args[0] == "add")
        return add(args[1], args[2], std::atoi(args[3].c_str()), std::atoi(args[4].c_str()),
                   !(args.size() > 5 && args[5] == "unlocked"));
    if (args.size() == 3 && args[0] == "hold") return hold(args[1], args[2]);
    if (args.size() == 4 && args[0] == "churn") return churn(args[1], args[2], args[3]);
    std::fprintf(stderr,
                 "usage: store_worker add <file> <worker> <threads> <rounds> [unlocked] | hold <file> <marker> | "
                 "churn <file> <a> <b>\n");
    return 2;
}
