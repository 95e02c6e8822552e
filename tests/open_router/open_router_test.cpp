// open_router through the dispatcher, against the simulated device on loopback: every refusal with its
// sentence and what reached the device, the logins a saved entry keeps, the signed-in window's answer and the
// session record it leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "addr/address.hpp"
#include "testkit/unlocked_vault.hpp"
#include "book/passwords.hpp"
#include "commands/dispatcher.hpp"
#include "testkit/fake_store.hpp"
#include "device.hpp"
#include "json/writer.hpp"
#include "pin/fingerprint.hpp"
#include "pin/pin_file.hpp"
#include "pin/pin_keys.hpp"
#include "plain_http.hpp"
#include "runtime/runtime.hpp"
#include "said/said.hpp"
#include "settings/settings.hpp"
#include "state/app_state.hpp"
#include "testkit/store_commands_fixture.hpp"
#include "testkit/testkit.hpp"

namespace pellora {
namespace {

using namespace std::chrono_literals;
using commands::Answer;

// The ids differ from each other in the letters alone, and the letters are lower case on purpose:
// a later test asks for the first one in capitals and expects no entry to be found.
constexpr const char* entry_a = "00000000000000aa";
constexpr const char* entry_b = "00000000000000bb";

// Every test gets a running device, an empty folder and its own state. Members are destroyed in
// reverse order: the vault handle first, then the dispatcher, then the state with its sessions,
// and the device and the folder last, so that a session still open at the end of a test is closed
// while the runtime is there.
struct OpenRouter : testing::Test {
    testkit::TempDir data;
    devsim::Device device;
    // The runtime outlives the state: the sessions' proxies are stopped on it.
    runtime::Runtime runtime{4, 4};
    commands::testing::RecordedWindows windows;
    state::AppState state{commands::testing::facts_for(data.path())};
    commands::Dispatcher dispatcher{state, windows, runtime};
    std::unique_ptr<pellora::vault::TestVault> vault;

    // A device that does not start ends the set-up here with the vault still null; gtest then
    // skips the test's body, so no test uses it.
    void SetUp() override {
        ASSERT_EQ(device.start(), std::nullopt);
        vault = commands::testing::give_empty_stores(state, data.path());
    }

    std::uint16_t port() const { return device.port(); }
    // Taken from what the device presents, so a pin made of this and cert() matches it; a test
    // that wants a mismatch puts made-up text in place of one of the two.
    std::string spki() const { return pin::fingerprint_of(device.spki_der()); }
    std::string cert() const { return pin::fingerprint_of(device.certificate_der()); }

    // Changes the book in memory and writes no file. The entry carries a host but no port, which
    // is why the pins below are filed under the port as well.
    void add_entry(const std::string& id, book::Store store, const std::string& user = "admin") {
        (**state.book.lock())->entries.push_back(book::Entry{id, "Lab " + id, "127.0.0.1", user, store, ""});
    }
    // Pins written to the file as well, as the trust command leaves them: changes re-read the file.
    void pin_for_entry(const std::string& id, std::string key, std::string certificate) {
        // The lock is held until the file is written, so that memory and file hold the same pins
        // when the next command takes it.
        auto pins = state.pins.lock();
        (**pins)->pins.entries[id][port()] = pin::Pin{std::move(key), std::move(certificate), 1};
        // A failed assertion leaves this helper alone: the test is marked as failed but its body
        // goes on.
        ASSERT_TRUE(pin::write_pins(***pins));
    }
    // An address holds a list of pins, so a second call adds one beside the first, where
    // pin_for_entry replaces the one pin that the entry has for the port.
    void pin_for_address(std::string key, std::string certificate) {
        auto pins = state.pins.lock();
        (**pins)->pins.addresses[pin::pin_key("127.0.0.1", port())].push_back(
            pin::Pin{std::move(key), std::move(certificate), 1});
        ASSERT_TRUE(pin::write_pins(***pins));
    }

    // The request is put into the arguments as it stands, unescaped, so it must already be JSON
    // text. Duplicate or missing fields can be sent that way.
    Answer call(const std::string& req, const std::string& window = "main") {
        return commands::testing::call_and_wait(dispatcher, "open_router", R"({"req":)" + req + "}", window);
    }

    // A request for the device, the members given as JSON text after address and port.
    std::string req(const std::string& more = "", const std::string& address = "127.0.0.1") const {
        std::string text = R"({"address":")" + address + R"(","port":)" + std::to_string(port());
        if (!more.empty()) text += "," + more;
        return text + "}";
    }

    // Counts the tries that reached the device, refused ones included, over the whole life of the
    // device. A test that makes several calls in a loop therefore compares with the count before
    // each call.
    std::size_t logins() const {
        std::size_t count = 0;
        for (const auto& request : device.request_log())
            count += request.method == "POST" && request.target == "/api/login";
        return count;
    }
};

// The device counts a handshake once its side of it is done, which may come just after the client's; a port
// closes once its loop has run: both are waited for.
using testkit::eventually;

// The sentence must match to the letter. Neither check ends the test, so in a loop over cases the
// remaining ones still run.
void expect_refused(const Answer& answer, std::string_view sentence) {
    EXPECT_FALSE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, sentence);
}

// ---------------------------------------------------------------------------------------------------------------
// Refusals before anything but a handshake reaches the device

TEST_F(OpenRouter, KeyRefusalsSendNothingButTheHandshake) {
    // The arrange step takes the fixture as an argument, so that it runs inside the loop, after
    // the stores were emptied, and not while the table is built.
    struct Case {
        const char* name;
        std::function<void(OpenRouter&)> arrange;
        std::string more;
        std::string_view sentence;
    };
    const std::vector<Case> cases{
        {"nothing pinned", [](OpenRouter&) {}, R"("user":"admin","password":"admin")", said::not_pinned_yet},
        {"other keys at the address", [](OpenRouter& t) { t.pin_for_address(std::string(95, 'A'), "C"); },
         R"("user":"admin","password":"admin")", said::not_pinned_yet},
        {"the entry's key changed",
         [](OpenRouter& t) {
             // The entry has a pin of its own for this port, so a different key counts as changed;
             // without that pin the answer would be the not-pinned one of the cases above.
             t.add_entry(entry_a, book::Store::vault);
             t.pin_for_entry(entry_a, std::string(95, 'B'), "C");
         },
         R"("user":"admin","password":"admin","entry_id":")" + std::string(entry_a) + "\"",
         said::key_changed_nothing_sent},
        {"pinned for another saved device",
         [](OpenRouter& t) {
             // The device's true key is pinned, but for entry_b, while the request names entry_a
             // and types no password. A key known for one saved device must not release the
             // password of another.
             t.add_entry(entry_a, book::Store::vault);
             t.add_entry(entry_b, book::Store::vault);
             t.pin_for_entry(entry_b, t.spki(), t.cert());
         },
         R"("entry_id":")" + std::string(entry_a) + "\"", said::kept_password_not_its_key},
        {"kept password, key pinned for the address only",
         [](OpenRouter& t) {
             // Here the vault does hold the password and the key matches the address pin. The
             // refusal shows that an address pin is not enough for a kept password: the entry
             // itself must have the key pinned.
             t.add_entry(entry_a, book::Store::vault);
             t.vault->keep(entry_a, "admin");
             t.pin_for_address(t.spki(), t.cert());
         },
         R"("entry_id":")" + std::string(entry_a) + "\"", said::kept_password_not_its_key},
    };
    // Book and pins start empty in each case, or entries and pins of the case before would decide
    // this one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (**state.book.lock())->entries.clear();
        **state.pins.lock() = pin::PinStore{data / "pins-by-device.json", data / "pins.json", pin::Pins{}};
        // The file goes too: pin changes re-read it, so a pin left there by an earlier case could
        // come back into the emptied store.
        std::filesystem::remove(data / "pins-by-device.json");
        c.arrange(*this);
        // The device's counter runs on through the cases, so each case expects one more than it
        // found.
        const auto handshakes_before = device.handshakes();
        expect_refused(call(req(c.more)), c.sentence);
        EXPECT_TRUE(eventually([&] { return device.handshakes() == handshakes_before + 1; }));
        // This one is compared with zero and not with an earlier count: no case so far may have
        // sent a request.
        EXPECT_EQ(device.requests(), 0u);
    }
    EXPECT_TRUE(windows.opened.empty());
}

TEST_F(OpenRouter, RefusalsOfTheRequestAndTheStores) {
    // This is the label form that opened router windows get, so a router's own window cannot ask
    // for another one. The request is otherwise complete, which leaves the window as the reason.
    expect_refused(call(req(R"("user":"admin","password":"admin")"), "router-1"), "not from this window");
    expect_refused(call(R"({"port":443})"), "invalid args `req` for command `open_router`: missing field `address`");
    expect_refused(call(R"({"address":"127.0.0.1"})"),
                   "invalid args `req` for command `open_router`: missing field `port`");
    // Two users in one request are an error; neither the first nor the last quietly wins.
    expect_refused(call(req(R"("user":"a","user":"b")")),
                   "invalid args `req` for command `open_router`: duplicate field `user`");
    // The expected sentence is asked of the address parser itself, so the check is that the
    // command passes the parser's words on unchanged.
    expect_refused(call(req("", "")), addr::parse_address("").error());
    expect_refused(call(req("", "exa mple")), addr::parse_address("exa mple").error());

    // No pin store held: nothing is judged.
    **state.pins.lock() = std::nullopt;
    expect_refused(call(req(R"("user":"admin","password":"admin")")),
                   "the pin store could not be read at start - see About");
    EXPECT_EQ(device.requests(), 0u);

    // A port where nothing listens.
    const std::uint16_t closed = port();
    // The port was read before the stop and is now one that was in use a moment ago with no
    // listener left on it.
    device.stop();
    auto closed_req = R"({"address":"127.0.0.1","port":)" + std::to_string(closed) + "}";
    auto answer = call(closed_req);
    EXPECT_FALSE(answer.ok);
    // Just the beginning is compared, since the reason given in the brackets comes from the
    // connection attempt.
    EXPECT_TRUE(answer.text.starts_with("nothing answered (")) << answer.text;
}

// A part of the shared state whose holder failed while holding it: the command answers "busy", before anything
// but a handshake reached the device when the part is needed before the sign-in, with the window left open when
// only the port's remembering needed it.
struct PoisonedPart {
    const char* name;
    // A plain function pointer is enough, as the lambdas in the list below capture nothing.
    void (*poison)(state::AppState&);
    // The handshakes expected after both calls of the test together, so 2 means one for each call.
    std::size_t handshakes;
    bool window_opened;
};

// gtest looks this up in the type's own namespace and prints the name with a failure, in place of
// the bytes of the struct.
void PrintTo(const PoisonedPart& part, std::ostream* out) { *out << part.name; }

struct Busy : OpenRouter, testing::WithParamInterface<PoisonedPart> {};

TEST_P(Busy, AFailedHolderMakesTheCommandAnswerBusy) {
    const PoisonedPart& part = GetParam();
    // With the right key pinned and a right login typed, the poisoned part is the one thing left
    // that can spoil the call.
    pin_for_address(spki(), cert());
    part.poison(state);
    // The second call must give the same answer as the first: a poisoned part stays so, and the
    // first call must not have left anything that hangs or changes the next.
    for (int again = 0; again < 2; ++again) expect_refused(call(req(R"("user":"admin","password":"admin")")), "busy");
    // Waits for at least the expected count; the exact count is checked further down. For the
    // address book the number is 0, so this passes at once and the later check carries the weight.
    EXPECT_TRUE(eventually([&] { return device.handshakes() >= part.handshakes; }));
    EXPECT_EQ(windows.opened.size(), part.window_opened ? 2u : 0u);
    if (!part.window_opened) {
        EXPECT_EQ(device.handshakes(), part.handshakes);
        EXPECT_EQ(device.requests(), 0u);
    } else {
        // Although the answer was "busy", both calls signed in, opened their window and left a
        // session record; the one thing missing is the settings file.
        EXPECT_EQ(logins(), 2u);
        EXPECT_EQ((*state.router_sessions.lock())->size(), 2u);
        EXPECT_FALSE(std::filesystem::exists(data / "settings.json"));
    }
}

// The book is needed before connecting (0 handshakes), the pins once the device has shown its key
// (2), the settings after the window is open. The names become part of the test names, hence the
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Parts, Busy,
    testing::Values(
        PoisonedPart{"address_book", [](state::AppState& s) { testkit::fail_while_holding(s.book); }, 0, false},
        PoisonedPart{"pin_store", [](state::AppState& s) { testkit::fail_while_holding(s.pins); }, 2, false},
        PoisonedPart{"settings", [](state::AppState& s) { testkit::fail_while_holding(s.settings); }, 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------------------
// Logins: typed, or kept for the entry

struct Pinned : OpenRouter {
    // The base goes first: it starts the device whose port and key the pin is made of, and gives
    // the state the store that the pin goes into.
    void SetUp() override {
        OpenRouter::SetUp();
        pin_for_address(spki(), cert());
    }
};

// The five requests are: no login at all, no user, an empty password, a null password, and a user
// of spaces and a tab. Each must count as not typed, and since no entry is named there is no kept
// login to fall back on.
TEST_F(Pinned, MissingOrBlankLoginsAreRefusedAfterTheKeyMatched) {
    for (const std::string& more :
         {std::string(), std::string(R"("password":"admin")"), std::string(R"("user":"admin","password":"")"),
          std::string(R"("user":"admin","password":null)"), std::string(R"("user":" \t ","password":"admin")")}) {
        SCOPED_TRACE(more);
        expect_refused(call(req(more)), said::type_login_first);
    }
    EXPECT_EQ(logins(), 0u);
    EXPECT_EQ(device.requests(), 0u);
}

TEST_F(Pinned, SignInRefusalsOpenNoWindowAndStopTheProxy) {
    // The device's own reason is put in brackets after the command's sentence.
    expect_refused(call(req(R"("user":"admin","password":"wrong")")),
                   std::string(said::password_refused) + " (" + "wrong user name or password" + ").");
    // The seconds the device asks for must turn up in the sentence: 7 here, "wait 7 s" there.
    device.throttle(7);
    expect_refused(call(req(R"("user":"admin","password":"admin")")), "Too many tries: wait 7 s and try again.");
    device.throttle(std::nullopt);
    // Both tries reached the device, the wrong password and the throttled one, so these refusals
    // come from it and not from a check made before.
    EXPECT_EQ(logins(), 2u);
    // Only the device listens: both proxies are stopped.
    EXPECT_TRUE(eventually([&] { return opentest::listening_ports() == std::vector<std::uint16_t>{port()}; }));
    EXPECT_TRUE(windows.opened.empty());
    EXPECT_TRUE((*state.router_sessions.lock())->empty());
}

TEST_F(Pinned, AFailedWindowLeavesNoRecordAndClosesTheProxy) {
    windows.refusal = "no display";
    expect_refused(call(req(R"("user":"admin","password":"admin")")), "cannot open the window: no display");
    // The window request is recorded even though it was refused, which gives the test the proxy's
    // port to watch.
    ASSERT_EQ(windows.opened.size(), 1u);
    EXPECT_EQ(windows.opened[0].label, "router-1");
    EXPECT_TRUE(eventually([&] { return !opentest::port_open(windows.opened[0].proxy_port); }));
    EXPECT_TRUE((*state.router_sessions.lock())->empty());
    // The number is used up.
    windows.refusal.reset();
    // The same request now succeeds, and its label shows that the failed opening took number 1
    // with it, so a label is not given out twice.
    EXPECT_TRUE(call(req(R"("user":"admin","password":"admin")")).ok);
    EXPECT_EQ(windows.opened.back().label, "router-2");
}

// The pin is filed for the entry and none for the address, as a kept password needs it.
struct EntryPinned : OpenRouter {
    void SetUp() override { OpenRouter::SetUp(); }
    void entry(book::Store store) {
        add_entry(entry_a, store, "admin");
        pin_for_entry(entry_a, spki(), cert());
    }
    // Names the entry and types neither user nor password, so the login has to come from where the
    // entry keeps it.
    std::string as_entry(const std::string& id = entry_a) const { return req(R"("entry_id":")" + id + "\""); }
};

// Each row sets where the entry says its password is and what the stores really hold. A wrong
// place, a locked vault or a password handed over for another id must end in a refusal without a
// login.
TEST_F(EntryPinned, KeptLoginsByWhereTheEntryKeepsThem) {
    struct Case {
        const char* name;
        book::Store store;
        std::function<void(EntryPinned&)> arrange;
        std::optional<std::string_view> refusal;  // none: signed in
    };
    const std::vector<Case> cases{
        {"credential store", book::Store::credman,
         [](EntryPinned& t) {
             // The password goes in through the same keepers that the command is given by the
             // state, and the entry decides which store takes it.
             ASSERT_TRUE(book::put_entry_password(t.state.keepers(),
                                                  *book::find_entry((**t.state.book.lock())->entries, entry_a),
                                                  cred::Secret("admin")));
         },
         std::nullopt},
        {"credential store keeps none", book::Store::credman, [](EntryPinned&) {}, said::type_login_first},
        {"unlocked vault", book::Store::vault, [](EntryPinned& t) { t.vault->keep(entry_a, "admin"); }, std::nullopt},
        {"unlocked vault keeps none", book::Store::vault, [](EntryPinned&) {}, said::type_login_first},
        {"locked vault, handed over for this entry", book::Store::vault,
         [](EntryPinned& t) {
             // The vault is locked and holds nothing for this entry, so a successful login can
             // come from the handed-over password alone.
             t.vault->lock();
             (*t.state.handed_password.lock())->emplace(entry_a, "admin");
         },
         std::nullopt},
        {"locked vault, handed over for another entry", book::Store::vault,
         [](EntryPinned& t) {
             // The handed-over password is the right one for the device, but it is tied to the id
             // of entry_b and must not serve entry_a.
             t.vault->lock();
             (*t.state.handed_password.lock())->emplace(entry_b, "admin");
         },
         said::unlock_for_entry},
        {"locked vault, nothing handed over", book::Store::vault, [](EntryPinned& t) { t.vault->lock(); },
         said::unlock_for_entry},
        {"kept nowhere, though the vault holds the id", book::Store::none,
         [](EntryPinned& t) { t.vault->keep(entry_a, "admin"); }, said::type_login_first},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (**state.book.lock())->entries.clear();
        // All places a password can lie in are emptied: the second case expects none in the
        // credential store, and the first has just put one there under the same id.
        state.credentials = std::make_unique<cred::FakeStore>();
        vault->start_afresh();
        (*state.handed_password.lock())->reset();
        entry(c.store);
        c.arrange(*this);
        const auto logins_before = logins();
        Answer answer = call(as_entry());
        if (c.refusal) {
            expect_refused(answer, *c.refusal);
            // A refusal must come before the sign-in, so the count of logins stays where it was.
            EXPECT_EQ(logins(), logins_before);
        } else {
            EXPECT_TRUE(answer.ok) << answer.text;
            EXPECT_EQ(logins(), logins_before + 1);
        }
    }
}

TEST_F(EntryPinned, GoneEntriesAndTypedPasswords) {
    entry(book::Store::vault);
    // Pinned, but letter case counts: no saved entry has this id.
    pin_for_entry("00000000000000AA", spki(), cert());
    // The key check passes thanks to the pin just made, so the refusal comes from looking up the
    // entry.
    expect_refused(call(as_entry("00000000000000AA")), said::entry_gone);
    **state.book.lock() = std::nullopt;
    // With no book held at all the answer is the same as for a missing entry, and not a crash or
    // another sentence.
    expect_refused(call(as_entry()), said::entry_gone);
    EXPECT_EQ(logins(), 0u);
    // A typed password wins over the kept one and needs no book.
    Answer typed = call(req(R"("user":"admin","password":"admin","entry_id":")" + std::string(entry_a) + "\""));
    // The book is still missing here; the entry's pin and the typed login are enough.
    EXPECT_TRUE(typed.ok) << typed.text;
    EXPECT_EQ(logins(), 1u);
}

// A kept login that the credential store holds, as a locked keyring holds it until its unlock prompt is
// answered, is looked up off the runtime's workers: with a single worker, another router opens meanwhile, and
// the held one opens once the store answers.
TEST_F(EntryPinned, AKeptLoginHeldByTheStoreHoldsUpNoOtherOpening) {
    // A local runtime is destroyed before the fixture's state, the reverse of the fixture's own
    // order, so the sessions opened on it have to be cleared before this scope ends.
    runtime::Runtime one_worker{1, 4};
    commands::Dispatcher on_one_worker{state, windows, one_worker};
    auto fake = std::make_unique<cred::FakeStore>();
    // The reference is taken before ownership moves to the state, and stays good as long as the
    // state keeps this store.
    cred::FakeStore& store = *fake;
    state.credentials = std::move(fake);
    entry(book::Store::credman);
    ASSERT_TRUE(book::put_entry_password(state.keepers(), *book::find_entry((**state.book.lock())->entries, entry_a),
                                         cred::Secret("admin")));
    // Whatever a failed check leaves: the store lets its calls go and the sessions' proxies stop while the
    // worker they run on is still there.
    struct Ending {
        cred::FakeStore& store;
        state::AppState& state;
        // Runs at every way out of the test, a failed ASSERT included, and before the dispatcher
        // and the runtime declared above it are destroyed.
        ~Ending() {
            store.release();
            if (auto sessions = state.router_sessions.lock_unless_poisoned()) (*sessions)->clear();
        }
    } ending{store, state};

    // Held only now, after the password was put, because putting it goes through the same store.
    store.hold();
    // Shared with the callback, so that an answer arriving after the test gave up still finds its
    // promise.
    auto held = std::make_shared<std::promise<Answer>>();
    auto held_answer = held->get_future();
    ASSERT_TRUE(on_one_worker.dispatch(commands::Call{"open_router", R"({"req":)" + as_entry() + "}", "main",
                                                      [held](Answer answer) { held->set_value(std::move(answer)); }}));
    // Waits until the first call is really inside the store; otherwise the second one might simply
    // have run before it and prove nothing.
    ASSERT_TRUE(store.wait_for_held_calls(1, 10s));
    // A typed login needs nothing from the store, so it gets through if the single worker is free.
    const Answer typed = commands::testing::call_and_wait(on_one_worker, "open_router",
                                                          R"({"req":)" +
                                                              req(R"("user":"admin","password":"admin","entry_id":")" +
                                                                  std::string(entry_a) + "\"") +
                                                              "}");
    EXPECT_TRUE(typed.ok) << typed.text;
    // One login so far, the typed one: the held call has not signed in yet.
    EXPECT_EQ(logins(), 1u);
    store.release();
    ASSERT_EQ(held_answer.wait_for(30s), std::future_status::ready);
    const Answer kept = held_answer.get();
    EXPECT_TRUE(kept.ok) << kept.text;
    EXPECT_EQ(logins(), 2u);
}

// ---------------------------------------------------------------------------------------------------------------
// The opened session

TEST_F(Pinned, OpenedAnswerWindowRecordAndPort) {
    // The blanks around label and address must be trimmed, and a mac of blanks must not be
    // refused.
    Answer answer = call(req(R"("user":"admin","password":"admin","lang":"id","label":"  Office  ",)"
                             R"("port_note":"it answered on 1","mac":"  ")",
                             " 127.0.0.1 "));
    ASSERT_TRUE(answer.ok) << answer.text;
    const std::string authority = "127.0.0.1:" + std::to_string(port());
    // The whole answer is compared as text, so the order of the fields and the nulls are part of
    // what is checked.
    EXPECT_EQ(answer.text, R"({"id":"router-1","label":"Office","address":"127.0.0.1","port":)" +
                               std::to_string(port()) + R"(,"port_note":"it answered on 1","authority":")" + authority +
                               R"(","signin":"saved","signin_error":"","entry_id":null,"status":{"up":true,)"
                               R"("down_for_secs":null,"last_error":null,"pin_mismatch":false,"signed_in":true,)"
                               R"("auto_logins":0,"ended":null}})");

    ASSERT_EQ(windows.opened.size(), 1u);
    // A copy: opening the device again below adds a window to the list, which may move its records.
    const auto window = windows.opened[0];
    EXPECT_EQ(window.label, "router-1");
    EXPECT_EQ(window.title, "Office - " + authority + " - Kelvra Pellora");
    EXPECT_EQ(window.language, said::Language::indonesian);
    const std::string entry_prefix = "http://127.0.0.1:" + std::to_string(window.proxy_port) + "/__app/enter?t=";
    ASSERT_TRUE(window.entry_address.starts_with(entry_prefix)) << window.entry_address;
    // What is left after the known beginning is the token; the checks below use it to enter and to
    // search the files.
    const std::string token = window.entry_address.substr(entry_prefix.size());

    {
        // The block gives the lock back before the next opening, which needs the same session
        // list.
        auto sessions = state.router_sessions.lock();
        ASSERT_EQ((*sessions)->size(), 1u);
        const ports::RouterSession& record = (*sessions)->at("router-1");
        EXPECT_EQ(record.label, "Office");
        EXPECT_EQ(record.address, "127.0.0.1");
        EXPECT_EQ(record.port_note, "it answered on 1");
        EXPECT_EQ(record.authority, authority);
        EXPECT_EQ(record.user, "admin");
        // The window's placement is filed under the device's key and not its address.
        EXPECT_EQ(record.placement_key, "key:" + spki());
        EXPECT_EQ(record.language, said::Language::indonesian);
        EXPECT_EQ(record.signin_error, "");
        EXPECT_EQ(record.entry_id, std::nullopt);
        EXPECT_EQ(record.place, std::nullopt);
        EXPECT_EQ(record.extra_windows, 0u);
        EXPECT_EQ(record.port, port());
        EXPECT_EQ(record.proxy.port, window.proxy_port);
    }

    // The window enters once and is then signed in to the device through the proxy.
    const std::string host = "127.0.0.1:" + std::to_string(window.proxy_port);
    // The token is exchanged for a cookie: of "a=b; Path=/" just "a=b" is sent back, as a browser
    // would do.
    auto entered = opentest::plain_get(window.proxy_port, "/__app/enter?t=" + token, {{"Host", host}});
    ASSERT_EQ(entered.status, 302u);
    const std::string cookie = entered.header("set-cookie").value_or("");
    const std::string pair = cookie.substr(0, cookie.find(';'));
    auto start_page = opentest::plain_get(window.proxy_port, "/", {{"Host", host}, {"Cookie", pair}});
    EXPECT_EQ(start_page.status, 200u);
    EXPECT_NE(start_page.body.find("<title>Kelvra OS</title>"), std::string::npos);
    // The device names the user although this client sent no login, so the proxy carries the
    // sign-in.
    auto whoami = opentest::plain_get(window.proxy_port, "/api/whoami", {{"Host", host}, {"Cookie", pair}});
    EXPECT_EQ(whoami.status, 200u);
    EXPECT_EQ(whoami.body, R"({"ok":true,"user":"admin"})");
    // The same address a second time is refused, so a token read later opens nothing.
    auto again = opentest::plain_get(window.proxy_port, "/__app/enter?t=" + token, {{"Host", host}});
    EXPECT_EQ(again.status, 403u);

    // The port is remembered under the host, once.
    auto settings = settings::read_settings(data / "settings.json");
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->last_ports, (std::map<std::string, std::uint16_t>{{"127.0.0.1", port()}}));
    const auto written = std::filesystem::last_write_time(data / "settings.json");
    // The file is dated an hour back. Any new write would date it to now, so an unchanged time
    // shows that the second opening wrote nothing, however coarse the file system's clock is.
    std::filesystem::last_write_time(data / "settings.json", written - 1h);
    ASSERT_TRUE(call(req(R"("user":"admin","password":"admin")")).ok);
    EXPECT_EQ(std::filesystem::last_write_time(data / "settings.json"), written - 1h);
    EXPECT_EQ(windows.opened.back().label, "router-2");

    // The token is nowhere in the data folder, while the session runs nor after it ended.
    auto expect_token_in_no_file = [&] {
        for (const auto& file : std::filesystem::recursive_directory_iterator(data.path())) {
            if (!file.is_regular_file()) continue;
            EXPECT_EQ(testkit::read_file(file.path()).find(token), std::string::npos) << file.path();
        }
    };
    expect_token_in_no_file();

    // Dropping the record stops the proxy.
    (*state.router_sessions.lock())->erase("router-1");
    // The proxy closes on the runtime, some time after the record is gone.
    EXPECT_TRUE(eventually([&] { return !opentest::port_open(window.proxy_port); }));
    expect_token_in_no_file();
}

TEST_F(Pinned, HostInCapitalsIsRememberedInLowerCase) {
    // "LOCALHOST" names 127.0.0.1 too; the address key is lower case, so the address pin matches.
    {
        auto pins = state.pins.lock();
        (**pins)->pins.addresses[pin::pin_key("localhost", port())].push_back(pin::Pin{spki(), cert(), 1});
        ASSERT_TRUE(pin::write_pins(***pins));
    }
    Answer answer = call(req(R"("user":"admin","password":"admin")", "LocalHost"));
    ASSERT_TRUE(answer.ok) << answer.text;
    auto settings = settings::read_settings(data / "settings.json");
    ASSERT_TRUE(settings);
    // Looked up in lower case, though the request said "LocalHost".
    EXPECT_EQ(settings->last_ports.count("localhost"), 1u);
    // Without a label the window is named by the router's authority, whose host is the parsed one.
    EXPECT_EQ(windows.opened.back().title,
              "localhost:" + std::to_string(port()) + " - localhost:" + std::to_string(port()) + " - Kelvra Pellora");
}

// The port's write refused (a named pipe where settings.json's new file is made): the window opens all the same,
// and the settings in memory do not take the port the file does not hold, so that the next open writes it.
TEST_F(Pinned, APortWhoseWriteIsRefusedIsWrittenByTheNextOpen) {
    // For process 1234 this is settings.tmp1234. It has to be the very name the settings writer
    // uses for its new file, or nothing is blocked.
    const auto blocker = data / ("settings.tmp" + std::to_string(::getpid()));
    ASSERT_EQ(::mkfifo(blocker.c_str(), 0600), 0);
    Answer refused_write = call(req(R"("user":"admin","password":"admin")"));
    // Removed before the assertions, so that the second opening below can write.
    std::filesystem::remove(blocker);
    ASSERT_TRUE(refused_write.ok) << refused_write.text;
    EXPECT_FALSE(std::filesystem::exists(data / "settings.json"));
    EXPECT_EQ((**state.settings.lock()).last_ports.count("127.0.0.1"), 0u) << "memory is as the file is";

    // If the first call had kept the port in memory, this one would see it as already remembered
    // and write nothing.
    Answer again = call(req(R"("user":"admin","password":"admin")"));
    ASSERT_TRUE(again.ok) << again.text;
    auto settings = settings::read_settings(data / "settings.json");
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->last_ports, (std::map<std::string, std::uint16_t>{{"127.0.0.1", port()}}));
    EXPECT_EQ((**state.settings.lock()).last_ports, settings->last_ports);
}

TEST_F(OpenRouter, ARenewedCertificateIsRefreshedEvenWhenTheLoginIsRefused) {
    // The key is the right one and just the certificate is out of date, so the connection is
    // accepted and the pin brought up to date, before the missing login is refused.
    pin_for_address(spki(), "OLD");
    expect_refused(call(req()), said::type_login_first);
    const std::string text = testkit::read_file(data / "pins-by-device.json");
    EXPECT_NE(text.find(cert()), std::string::npos);
    // With its quotes, so that the three letters inside some fingerprint would not count.
    EXPECT_EQ(text.find("\"OLD\""), std::string::npos);
}

TEST_F(Pinned, NoPasswordInAnyProcessArguments) {
    // An unusual text: the usual "admin" could well stand in the arguments of an unrelated process
    // and fail the test.
    const std::string password = "admin-secret-7d1f";
    device.stop();
    devsim::Options options;
    options.password = password;
    devsim::Device own(options);
    ASSERT_EQ(own.start(), std::nullopt);
    {
        // The second device has its own port, for which the fixture made no pin.
        auto pins = state.pins.lock();
        (**pins)->pins.addresses[pin::pin_key("127.0.0.1", own.port())].push_back(
            pin::Pin{pin::fingerprint_of(own.spki_der()), pin::fingerprint_of(own.certificate_der()), 1});
        ASSERT_TRUE(pin::write_pins(***pins));
    }
    Answer answer = call(R"({"address":"127.0.0.1","port":)" + std::to_string(own.port()) +
                         R"(,"user":"admin","password":")" + password + "\"}");
    ASSERT_TRUE(answer.ok) << answer.text;
    for (const auto& process : std::filesystem::directory_iterator("/proc")) {
        const std::string name = process.path().filename();
        // Process folders are named by digits alone; the other entries of /proc are passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Arguments are separated by zero bytes, so the file is read whole and not by words. A
        // process that ended meanwhile gives an empty text, which passes.
        std::ifstream in(process.path() / "cmdline", std::ios::binary);
        std::string words((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(words.find(password), std::string::npos) << process.path();
    }
}

}  // namespace
}  // namespace pellora
