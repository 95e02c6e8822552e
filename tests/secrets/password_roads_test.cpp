// Entry passwords of every length, from one byte to past what a string object keeps inside itself, over the
// roads a password walks: a save into the vault, an export and its import into another vault, and a sign-in
// (typed, or kept in the vault or the credential store) whose window then closes. While each road runs, a watch
// preloaded into this program (free_watch) searches every released block for the password and for the login
// body made of it; once the road has ended, this process's whole memory (heaps and every thread's stack) is
// searched for the password, except on the sign-in roads, where the simulated device in this process keeps the
// password it expects.
//
// The test never holds the password whole: it writes it into the call's arguments with every character escaped
// (\u0041 for "A"), and keeps it otherwise inverted byte by byte, so that every copy found is the program's.
#include <gtest/gtest.h>
#include <string.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "book/passwords.hpp"
#include "testkit/store_commands_fixture.hpp"
#include "device.hpp"
#include "free_watch.hpp"
#include "json/writer.hpp"
#include "memory_scan.hpp"
#include "pin/fingerprint.hpp"
#include "pin/pin_file.hpp"
#include "pin/pin_keys.hpp"
#include "testkit/testkit.hpp"

namespace pellora {
namespace {

using namespace std::chrono_literals;
using commands::testing::Process;

// Shorter than 12 bytes, a password is found by chance all over memory: only its login body is searched for.
constexpr std::size_t searchable = 12;
constexpr std::array<std::size_t, 5> lengths{1, 12, 15, 16, 40};
constexpr const char* entry_id = "00000000000000e1";

// A password of the length, different for every road, kept only inverted.
struct Password {
    std::string inverted;

    Password(std::size_t length, std::size_t road) {
        static constexpr std::string_view pool = "Kq7mZ2xW9pLr4vN8tB3sH6yD5cF1gJ0e";
        for (std::size_t i = 0; i < length; ++i) inverted.push_back(static_cast<char>(~pool[(i * 7 + road * 5) % 32]));
    }
    std::size_t size() const { return inverted.size(); }
    // The password as a JSON string with every character escaped.
    std::string json() const {
        std::string out = "\"";
        static constexpr char hex[] = "0123456789abcdef";
        for (char c : inverted) {
            const auto byte = static_cast<unsigned char>(~static_cast<unsigned char>(c));
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
        return out + "\"";
    }
    // The plain text with something around it, in a buffer of its own that the caller wipes.
    std::string plain(std::string_view before = "", std::string_view after = "") const {
        std::string out;
        out.reserve(256);
        out.append(before);
        for (char c : inverted) out.push_back(static_cast<char>(~static_cast<unsigned char>(c)));
        out.append(after);
        return out;
    }
};

void wipe(std::string& text) {
    ::explicit_bzero(text.data(), text.capacity());
    text.clear();
}

// Watches released blocks for the password (when long enough to tell) and the login body made of it, while the
// work runs; the markers are wiped from this process as soon as the watch has its copies, and again by it when
// it stops.
void watch_while(const Password& password, const std::function<void()>& work) {
    const auto watch = testing::FreeWatch::find();
    ASSERT_TRUE(watch.found()) << "run with LD_PRELOAD naming the free_watch library";
    std::string body = password.plain(R"({"password":")", R"(","username":"admin"})");
    std::string bare = password.plain();
    std::vector<const char*> markers{body.c_str()};
    if (password.size() >= searchable) markers.push_back(bare.c_str());
    ASSERT_TRUE(watch.arm(markers.data(), markers.size()));
    wipe(body);
    wipe(bare);
    work();
    watch.disarm();
    EXPECT_EQ(watch.hits(0), 0u) << "released blocks held the login body";
    if (password.size() >= searchable) { EXPECT_EQ(watch.hits(1), 0u) << "released blocks held the password"; }
}

void expect_nowhere_in_memory(const Password& password) {
    if (password.size() < searchable) return;
    EXPECT_EQ(testing::copies_in_memory(password.inverted), 0u) << "copies of the password in memory";
}

std::string save_args(const std::string& address, const Password& password) {
    return R"({"req":{"entry":{"id":"","name":"r","address":")" + address +
           R"(","user":"admin","store":"vault"},"password":)" + password.json() + "}}";
}

constexpr const char* master_args = R"({"master":"the master password"})";

// Saved into the vault, which is then locked.
void save_road(const Password& password) {
    testkit::TempDir dir;
    auto p = std::make_unique<Process>(dir.path());
    ASSERT_EQ(p->text("vault_create", master_args), "null");
    watch_while(password, [&] {
        const auto saved = p->call("book_save", save_args("10.0.0.1", password));
        EXPECT_TRUE(saved.ok) << saved.text;
        EXPECT_EQ(p->text("vault_lock", "{}"), "null");
    });
    expect_nowhere_in_memory(password);
    // The password was kept: the vault, unlocked again, gives it to the entry's store check.
    ASSERT_EQ(p->text("vault_unlock", master_args), "null");
    const auto id = (**p->state.book.lock())->entries.at(0).id;
    auto kept = p->state.vault_passwords->read(id);
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(testing::masked((*kept)->text()), password.inverted);
}

// Exported with its password from one data folder and imported into another's vault, both vaults then locked.
void import_road(const Password& password) {
    testkit::TempDir dir;
    std::filesystem::create_directories(dir.path() / "a");
    std::filesystem::create_directories(dir.path() / "b");
    auto a = std::make_unique<Process>(dir.path() / "a");
    auto b = std::make_unique<Process>(dir.path() / "b");
    ASSERT_EQ(a->text("vault_create", master_args), "null");
    ASSERT_EQ(b->text("vault_create", master_args), "null");
    watch_while(password, [&] {
        const auto saved = a->call("book_save", save_args("10.0.0.1", password));
        EXPECT_TRUE(saved.ok) << saved.text;
        const auto exported = a->call("book_export", R"({"passphrase":"the passphrase","withPasswords":true})");
        ASSERT_TRUE(exported.ok) << exported.text;
        EXPECT_EQ(a->text("vault_lock", "{}"), "null");
        std::string file = testkit::read_file(exported.text.substr(1, exported.text.size() - 2));
        std::string preview_args;
        json::append_string(preview_args, file);
        preview_args = R"({"text":)" + preview_args + R"(,"passphrase":"the passphrase"})";
        const auto preview = b->call("book_import_preview", preview_args);
        EXPECT_TRUE(preview.ok) << preview.text;
        EXPECT_EQ(b->text("book_import_apply", R"({"choices":{}})"), R"({"written":1,"kept":0,"same":0,"twice":0})");
        EXPECT_EQ(b->text("vault_lock", "{}"), "null");
    });
    expect_nowhere_in_memory(password);
    ASSERT_EQ(b->text("vault_unlock", master_args), "null");
    const auto id = (**b->state.book.lock())->entries.at(0).id;
    auto kept = b->state.vault_passwords->read(id);
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(testing::masked((*kept)->text()), password.inverted);
}

// A router opened through the dispatcher against the simulated device, then its window closed: the session
// record goes as the window's close takes it, and the road ends when the session's proxy is gone.
struct SignIn {
    enum class Kept { typed, vault, credential_store };

    explicit SignIn(const Password& password) : device(options(password)) {}

    static devsim::Options options(const Password& password) {
        devsim::Options o;
        o.listen = {devsim::Listen{}};
        o.password = password.plain();
        return o;
    }

    void walk(const Password& password, Kept kept) {
        ASSERT_EQ(device.start(), std::nullopt);
        auto vault = commands::testing::give_empty_stores(state, data.path());
        std::string req = R"({"req":{"address":"127.0.0.1","port":)" + std::to_string(device.port());
        const std::string spki = pin::fingerprint_of(device.spki_der()),
                          cert = pin::fingerprint_of(device.certificate_der());
        if (kept == Kept::typed) {
            auto pins = state.pins.lock();
            (**pins)->pins.addresses[pin::pin_key("127.0.0.1", device.port())].push_back(pin::Pin{spki, cert, 1});
            ASSERT_TRUE(pin::write_pins(***pins));
            req += R"(,"user":"admin","password":)" + password.json() + "}}";
        } else {
            const auto store = kept == Kept::vault ? book::Store::vault : book::Store::credman;
            (**state.book.lock())->entries.push_back(book::Entry{entry_id, "Lab", "127.0.0.1", "admin", store, ""});
            {
                auto pins = state.pins.lock();
                (**pins)->pins.entries[entry_id][device.port()] = pin::Pin{spki, cert, 1};
                ASSERT_TRUE(pin::write_pins(***pins));
            }
            std::string plain = password.plain();
            auto put =
                book::put_entry_password(state.keepers(), *book::find_entry((**state.book.lock())->entries, entry_id),
                                         cred::Secret(std::move(plain)));
            wipe(plain);
            ASSERT_TRUE(put) << put.error();
            req += R"(,"entry_id":")" + std::string(entry_id) + "\"}}";
        }
        watch_while(password, [&] {
            const auto opened = commands::testing::call_and_wait(dispatcher, "open_router", req);
            ASSERT_TRUE(opened.ok) << opened.text;
            close_window();
            if (kept == Kept::vault) vault->lock();
            // The credential store's own copy is the system's: it goes with the store.
            if (kept == Kept::credential_store) state.credentials.reset();
        });
    }

    void close_window() {
        std::optional<ports::RouterSession> ended;
        {
            auto sessions = state.router_sessions.lock();
            ASSERT_TRUE(sessions);
            ASSERT_EQ((*sessions)->size(), 1u);
            ended.emplace(std::move((*sessions)->begin()->second));
            (*sessions)->clear();
        }
        std::weak_ptr<proxy::Gate> gate = ended->proxy.gate;
        ended.reset();
        for (const auto until = std::chrono::steady_clock::now() + 60s;
             !gate.expired() && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(gate.expired()) << "the session's proxy is still there";
    }

    testkit::TempDir data;
    devsim::Device device;
    runtime::Runtime runtime{2, 2};
    commands::testing::RecordedWindows windows;
    state::AppState state{commands::testing::facts_for(data.path())};
    commands::Dispatcher dispatcher{state, windows, runtime};
};

struct Road {
    const char* name;
    std::function<void(const Password&)> walk;
};

TEST(PasswordsOfEveryLength, LeaveNoCopyOnAnyRoad) {
    const std::vector<Road> roads{
        {"a save into the vault", save_road},
        {"an export and its import", import_road},
        {"a typed sign-in, its window closed", [](const Password& p) { SignIn(p).walk(p, SignIn::Kept::typed); }},
        {"a sign-in with the vault's password, its window closed, the vault locked",
         [](const Password& p) { SignIn(p).walk(p, SignIn::Kept::vault); }},
        {"a sign-in with the credential store's password, its window closed",
         [](const Password& p) { SignIn(p).walk(p, SignIn::Kept::credential_store); }},
    };
    for (std::size_t r = 0; r < roads.size(); ++r) {
        for (std::size_t length : lengths) {
            SCOPED_TRACE(std::string(roads[r].name) + ", " + std::to_string(length) + " bytes");
            roads[r].walk(Password(length, r));
        }
    }
}

}  // namespace
}  // namespace pellora
