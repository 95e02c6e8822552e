// The framework with a real web view under the test's X display: the bridge's answers, refusals and
// events, windows without the bridge, and the close request.
#include <brotli/encode.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "desktop/app.hpp"

namespace {

using namespace std::chrono_literals;

std::string pack(const std::string& text) {
    std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                          reinterpret_cast<const uint8_t*>(text.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

// The page reports every event it hears back through a command.
const std::string index_html =
    pack("<!doctype html><html><head><script src=\"page.js\"></script></head><body>test page</body></html>");
const std::string page_js = pack(
    "window.pellora.listen('ping', (e) => window.pellora.invoke('report', [e.event, e.payload]));\n"
    "const stop = window.pellora.listen('never', () => window.pellora.invoke('report', 'wrong'));\n"
    "stop();\n");

struct Recorded {
    std::vector<desktop::Call> calls;
};

Recorded recorded;
std::vector<std::pair<std::string, desktop::WindowEventKind>> events;
bool refuse_close = true;
// How often the application heard that an answer of megabytes was handed over.
int large_answers_told = 0;
// The reply of the last call of `park`, answered by the test itself.
std::optional<desktop::Reply> parked;
std::vector<std::pair<std::string, std::string>> menu_choices;

void handle(desktop::App&, const desktop::Call& call, desktop::Reply reply) {
    recorded.calls.push_back(call);
    if (call.command == "echo") {
        reply.resolve(call.args_json);
    } else if (call.command == "refuse") {
        reply.reject("no, thanks");
    } else if (call.command == "late") {
        // Answered from a worker, later and out of order.
        std::thread([reply, args = call.args_json] {
            int n = std::stoi(args.substr(args.find(':') + 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * (20 - n)));
            reply.resolve(std::to_string(n * n));
        }).detach();
    } else if (call.command == "large") {
        // A JSON string of 3 MiB, as a flooded neighbour scan's answer is some megabytes, in UTF-8 beyond ASCII too.
        std::string text = "\"";
        for (int n = 0; n < 1 << 20; ++n) text += "x\u00e9";
        reply.resolve(text + "\"");
    } else if (call.command == "park") {
        parked = reply;
    } else if (call.command == "garbled") {
        reply.resolve("{not json");
    } else if (call.command == "drop") {
        // The reply goes unanswered.
    } else {
        reply.resolve("null");
    }
}

desktop::Context test_context() {
    desktop::Context context;
    context.product_name = "Framework Test";
    context.content_security_policy = "default-src 'self'; script-src 'self'";
    context.assets["/index.html"] = {reinterpret_cast<const unsigned char*>(index_html.data()), index_html.size()};
    context.assets["/page.js"] = {reinterpret_cast<const unsigned char*>(page_js.data()), page_js.size()};
    for (const char* name : {"echo", "refuse", "late", "drop", "garbled", "report", "large", "park"})
        context.allowed_commands[name] = {{"main"}};
    context.allowed_commands["elsewhere"] = {{"router-*"}};
    return context;
}

void iterate_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until)
        g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(1ms);
}

// Runs an async function body in the page and gives its result as JSON, or "error: …". The outcome is
// shared with the callback, which may come after a slow machine made this give up waiting.
std::string run_in_page(desktop::Window& window, const std::string& body) {
    struct Outcome {
        bool done = false;
        std::string text;
    };
    auto outcome = std::make_shared<Outcome>();
    webkit_web_view_call_async_javascript_function(
        window.web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Outcome>> held(static_cast<std::shared_ptr<Outcome>*>(data));
            Outcome& o = **held;
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (value) {
                char* json = jsc_value_to_json(value, 0);
                o.text = json ? json : "undefined";
                g_free(json);
                g_object_unref(value);
            } else {
                o.text = std::string("error: ") + error->message;
                g_error_free(error);
            }
            o.done = true;
        },
        new std::shared_ptr<Outcome>(outcome));
    iterate_until([&] { return outcome->done; }, 30s);
    return outcome->done ? outcome->text : "error: no answer in 30 s";
}

class Framework : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        desktop::Builder builder;
        builder.on_menu_event([](desktop::App&, desktop::Window& window, const std::string& id) {
            menu_choices.emplace_back(window.label(), id);
        });
        builder.after_large_answer([] { ++large_answers_told; });
        builder.on_command(handle).on_window_event([](desktop::Window& window, desktop::WindowEvent& event) {
            events.emplace_back(window.label(), event.kind);
            if (event.kind == desktop::WindowEventKind::close_requested) event.refuse_close = refuse_close;
        });
        std::string error;
        app = builder.build(test_context(), error).release();
        ASSERT_NE(app, nullptr) << error;
        desktop::WindowSpec window_spec;
        window_spec.label = "main";
        window_spec.kind = desktop::PageKind::app;
        window_spec.url = "index.html";
        ASSERT_EQ(app->create_window(window_spec), std::nullopt);
        main_window = app->window("main");
        iterate_until([] {
            return run_in_page(*main_window, "return document.readyState === 'complete' && !!window.pellora") == "true";
        });
    }

    static desktop::App* app;
    static desktop::Window* main_window;
};

desktop::App* Framework::app = nullptr;
desktop::Window* Framework::main_window = nullptr;

TEST_F(Framework, AnswersReachTheirPromises) {
    EXPECT_EQ(run_in_page(*main_window,
                          "return await window.pellora.invoke('echo', {a: [1, true, null, 'x', {b: 2}]})"),
              R"({"a":[1,true,null,"x",{"b":2}]})");
    // Members keep their order both ways.
    EXPECT_EQ(run_in_page(*main_window,
                          "return JSON.stringify(await window.pellora.invoke('echo', {z: 1, a: 2, m: {y: 1, b: 2}}))"),
              R"("{\"z\":1,\"a\":2,\"m\":{\"y\":1,\"b\":2}}")");
    // Arguments are JSON: functions and undefined members are dropped.
    EXPECT_EQ(run_in_page(*main_window, "return await window.pellora.invoke('echo', {f: () => 1, u: undefined})"),
              "{}");
    EXPECT_EQ(run_in_page(*main_window, "return await window.pellora.invoke('echo')"), "{}");
    EXPECT_EQ(run_in_page(*main_window,
                          "try { await window.pellora.invoke('refuse', {}); return 'resolved'; } "
                          "catch (e) { return typeof e + ': ' + e; }"),
              R"("string: no, thanks")");
    EXPECT_EQ(run_in_page(*main_window,
                          "try { await window.pellora.invoke('drop', {}); return 'resolved'; } "
                          "catch (e) { return e; }"),
              R"("command `drop` gave no answer")");
    EXPECT_EQ(run_in_page(*main_window,
                          "try { await window.pellora.invoke('garbled', {}); return 'resolved'; } "
                          "catch (e) { return e; }"),
              R"("the answer of command `garbled` was not JSON")");
    ASSERT_FALSE(recorded.calls.empty());
    EXPECT_EQ(recorded.calls.back().window, "main");
}

// An answer of megabytes reaches its promise whole, and the application is told once it is handed over (it gives
// the memory thus freed back to the system); a short one is not told of.
TEST_F(Framework, TheApplicationHearsOfEachLargeAnswerHandedOver) {
    const int before = large_answers_told;
    EXPECT_EQ(run_in_page(*main_window, "return (await window.pellora.invoke('echo', {short: 'answer'})).short"),
              R"("answer")");
    EXPECT_EQ(large_answers_told, before);
    for (int round = 1; round <= 2; ++round) {
        EXPECT_EQ(run_in_page(*main_window,
                              "const text = await window.pellora.invoke('large', {});"
                              "return [text.length, /^(x\u00e9)*$/.test(text)]"),
                  "[2097152,true]");
        iterate_until([&] { return large_answers_told == before + round; });
        EXPECT_EQ(large_answers_told, before + round);
    }
}

// An answer of megabytes waits for its page at an address of its own, which only the window that asked may read,
// and only once; a page that leaves its answers unread makes the launcher hold no more than four, and the answers
// after them cross as values, whole.
TEST_F(Framework, ALargeAnswerIsReadOnceByTheWindowThatAskedOnly) {
    const int before = large_answers_told;
    // The page's fetch is stood in for, so that the addresses are seen and the answers left unread.
    const std::string seen =
        run_in_page(*main_window,
                    "window.realFetch = window.fetch;"
                    "const seen = [];"
                    "window.fetch = (address) => { seen.push(address); return new Promise(() => {}); };"
                    "const answers = [];"
                    "for (let n = 0; n < 5; n++) answers.push(window.pellora.invoke('large', {}));"
                    "const fifth = await answers[4];"
                    "window.fetch = window.realFetch;"
                    "return fifth.length === 2097152 ? seen.join(' ') : 'the fifth: ' + fifth.length;");
    std::vector<std::string> addresses;
    for (std::size_t at = 0; at < seen.size();) {
        const std::size_t space = seen.find(' ', at);
        addresses.push_back(seen.substr(at, space == std::string::npos ? std::string::npos : space - at));
        at = space == std::string::npos ? seen.size() : space + 1;
    }
    ASSERT_EQ(addresses.size(), 4u) << seen;
    for (std::string& address : addresses) {
        address = address.starts_with('"') ? address.substr(1) : address;
        address = address.ends_with('"') ? address.substr(0, address.size() - 1) : address;
        EXPECT_TRUE(address.starts_with("pellora://localhost/.answers/")) << address;
    }
    // The answer's length, or that it was refused (a missing page, or a load the engine refused).
    const auto read = [](const std::string& address) {
        return "try { const response = await fetch('" + address +
               "'); return response.ok ? (await response.text()).length : 'refused'; } catch { return 'refused'; }";
    };
    iterate_until([&] { return large_answers_told == before + 1; });
    EXPECT_EQ(large_answers_told, before + 1) << "the fifth answer crossed as a value; the four held stay";

    desktop::WindowSpec window_spec;
    window_spec.label = "router-7";
    window_spec.url = "pellora://localhost/index.html";
    ASSERT_EQ(app->create_window(window_spec), std::nullopt);
    desktop::Window* router = app->window("router-7");
    iterate_until([&] { return run_in_page(*router, "return document.readyState === 'complete'") == "true"; });
    EXPECT_EQ(run_in_page(*router, read(addresses[1])), R"("refused")")
        << "another window's page reads no answer of the launcher's";
    router->destroy();
    iterate_until([] { return app->window("router-7") == nullptr; });

    for (std::size_t n = 0; n < addresses.size(); ++n) {
        EXPECT_EQ(run_in_page(*main_window, read(addresses[n])), "2097154");
        EXPECT_EQ(run_in_page(*main_window, read(addresses[n])), R"("refused")") << "read once";
    }
    iterate_until([&] { return large_answers_told == before + 5; });
    EXPECT_EQ(large_answers_told, before + 5);
}

// Answers held for a page that went unread are let go once another page loads in its window: their texts are
// freed, and the answers of the new page are held again.
TEST_F(Framework, AnswersHeldForAPageAreLetGoWhenItReloads) {
    const int before = large_answers_told;
    // Stood in for, so that the addresses are seen and the answers left unread.
    const std::string stub_fetch =
        "window.seen = [];"
        "window.fetch = (address) => { window.seen.push(address); return new Promise(() => {}); };";
    EXPECT_EQ(run_in_page(*main_window, stub_fetch +
                                            "for (let n = 0; n < 4; n++) window.pellora.invoke('large', {});"
                                            "while (window.seen.length < 4) await new Promise((r) => setTimeout(r));"
                                            "return window.seen.length"),
              "4");
    EXPECT_EQ(large_answers_told, before) << "held, unread";
    webkit_web_view_reload(main_window->web_view());
    iterate_until([&] { return large_answers_told == before + 4; });
    EXPECT_EQ(large_answers_told, before + 4) << "freed once the page that could read them was gone";

    iterate_until([&] {
        return run_in_page(*main_window, "return document.readyState === 'complete' && !!window.pellora") == "true";
    });
    EXPECT_EQ(run_in_page(*main_window, stub_fetch +
                                            "const crossed = window.pellora.invoke('large', {}).then(() => 'a value');"
                                            "const held = new Promise((resolve) => { const look = () => "
                                            "  window.seen.length ? resolve(window.seen[0]) : setTimeout(look);"
                                            "  look(); });"
                                            "const got = await Promise.race([crossed, held]);"
                                            "return got.startsWith('pellora://localhost/.answers/') || got"),
              "true")
        << "the new page's answer is held: the old page's no longer take the room";
    webkit_web_view_reload(main_window->web_view());
    iterate_until([&] { return large_answers_told == before + 5; });
    EXPECT_EQ(large_answers_told, before + 5);
    iterate_until([&] {
        return run_in_page(*main_window, "return document.readyState === 'complete' && !!window.pellora") == "true";
    });
}

// An answer of megabytes that comes once the page that asked has gone is not held: no page could read it.
TEST_F(Framework, ALargeAnswerForAPageGoneIsNotHeld) {
    const int before = large_answers_told;
    parked.reset();
    EXPECT_EQ(run_in_page(*main_window, "window.asked = true; window.pellora.invoke('park', {}); return 'asked'"),
              R"("asked")");
    iterate_until([] { return parked.has_value(); });
    ASSERT_TRUE(parked.has_value());
    webkit_web_view_reload(main_window->web_view());
    // The page that asked is gone once the one in the window never asked.
    const auto new_page = [&] {
        return run_in_page(*main_window,
                           "return document.readyState === 'complete' && !!window.pellora && "
                           "!window.asked") == "true";
    };
    iterate_until(new_page);
    ASSERT_TRUE(new_page());
    std::string text = "\"";
    text.append(3u << 20, 'x');
    parked->resolve(text + "\"");
    parked.reset();
    iterate_until([&] { return large_answers_told == before + 1; });
    EXPECT_EQ(large_answers_told, before + 1) << "freed, not held for a page that cannot read it";
}

// Answers of megabytes asked for at once each reach their own promise whole, however many more of them come
// before the page reads the first: one not yet read is never let go for a newer one.
TEST_F(Framework, LargeAnswersAskedForAtOnceEachReachTheirPromiseWhole) {
    for (int calls : {2, 5, 8}) {
        const int before = large_answers_told;
        const std::string ask = "const all = []; for (let n = 0; n < " + std::to_string(calls) +
                                "; n++) all.push(window.pellora.invoke('large', {}).then("
                                "  (text) => text.length === 2097152 && /^(x\u00e9)*$/.test(text),"
                                "  (error) => String(error)));"
                                "return await Promise.all(all);";
        std::string all_whole = "[";
        for (int n = 0; n < calls; ++n) all_whole += n ? ",true" : "true";
        EXPECT_EQ(run_in_page(*main_window, ask), all_whole + "]") << calls << " at once";
        iterate_until([&] { return large_answers_told == before + calls; });
        EXPECT_EQ(large_answers_told, before + calls) << "every text freed once read, " << calls << " at once";
    }
}

TEST_F(Framework, LateAnswersFromWorkersReachTheirOwnPromises) {
    EXPECT_EQ(run_in_page(*main_window,
                          "const all = []; for (let n = 0; n < 20; n++) all.push(window.pellora.invoke('late', {n}));"
                          "return await Promise.all(all);"),
              "[0,1,4,9,16,25,36,49,64,81,100,121,144,169,196,225,256,289,324,361]");
}

TEST_F(Framework, CallsOutsideTheTableNeverReachTheHandler) {
    std::size_t before = recorded.calls.size();
    EXPECT_EQ(run_in_page(*main_window, "try { await window.pellora.invoke('Echo', {}); } catch (e) { return e; }"),
              R"("command `Echo` is not allowed here")");
    // Granted to other windows only.
    EXPECT_EQ(run_in_page(*main_window,
                          "try { await window.pellora.invoke('elsewhere', {}); } catch (e) { return e; }"),
              R"("command `elsewhere` is not allowed here")");
    EXPECT_EQ(run_in_page(*main_window,
                          "const a = {}; a.self = a; try { await window.pellora.invoke('echo', a); "
                          "return 'sent'; } catch (e) { return typeof e; }"),
              R"("string")");
    EXPECT_EQ(recorded.calls.size(), before);
}

TEST_F(Framework, EmittedEventsReachListenersOfThePage) {
    std::size_t before = recorded.calls.size();
    EXPECT_TRUE(app->emit("main", "ping", R"({"why":"router","n":7})"));
    EXPECT_TRUE(app->emit("main", "never", "1"));
    iterate_until([&] { return recorded.calls.size() > before; });
    iterate_until([] { return false; }, 200ms);
    ASSERT_EQ(recorded.calls.size(), before + 1);
    EXPECT_EQ(recorded.calls.back().command, "report");
    EXPECT_EQ(recorded.calls.back().args_json, R"(["ping",{"why":"router","n":7}])");
    EXPECT_FALSE(app->emit("nobody", "ping", "1"));
}

TEST_F(Framework, OtherWindowsHaveNoBridgeAndNoEvents) {
    desktop::WindowSpec window_spec;
    window_spec.label = "router-1";
    window_spec.url = "pellora://localhost/index.html";
    ASSERT_EQ(app->create_window(window_spec), std::nullopt);
    EXPECT_NE(app->create_window(window_spec), std::nullopt) << "a label is taken once";
    desktop::Window* router = app->window("router-1");
    iterate_until([&] {
        return run_in_page(*router, "return document.readyState === 'complete' && location.protocol === 'pellora:'") ==
               "true";
    });
    EXPECT_EQ(run_in_page(*router, "return [typeof window.pellora, typeof window.webkit?.messageHandlers?.pellora]"),
              R"(["undefined","undefined"])");
    EXPECT_EQ(run_in_page(*router, "return document.body.textContent"), R"("not found")")
        << "the application's files are served to its own window only";
    EXPECT_FALSE(app->emit("router-1", "ping", "1"));
    router->destroy();
    iterate_until([] { return app->window("router-1") == nullptr; });
    EXPECT_EQ(app->window("router-1"), nullptr);
}

TEST_F(Framework, CloseRequestsCanBeRefused) {
    events.clear();
    desktop::WindowSpec window_spec;
    window_spec.label = "router-2";
    window_spec.url = "about:blank";
    ASSERT_EQ(app->create_window(window_spec), std::nullopt);
    desktop::Window* window = app->window("router-2");
    refuse_close = true;
    window->close();
    iterate_until([] { return false; }, 100ms);
    ASSERT_NE(app->window("router-2"), nullptr);
    refuse_close = false;
    window->close();
    iterate_until([] { return app->window("router-2") == nullptr; });
    EXPECT_EQ(app->window("router-2"), nullptr);
    std::vector<desktop::WindowEventKind> kinds;
    for (auto& [label, kind] : events)
        if (label == "router-2" &&
            (kind == desktop::WindowEventKind::close_requested || kind == desktop::WindowEventKind::destroyed))
            kinds.push_back(kind);
    EXPECT_EQ(kinds, (std::vector<desktop::WindowEventKind>{desktop::WindowEventKind::close_requested,
                                                            desktop::WindowEventKind::close_requested,
                                                            desktop::WindowEventKind::destroyed}));
}

TEST_F(Framework, MenuItemsAndTheirAcceleratorsReachTheMenuHandler) {
    desktop::WindowSpec window_spec;
    window_spec.label = "router-3";
    window_spec.url = "about:blank";
    window_spec.menus = {
        {"_Session",
         {{"new-launcher:en", "_New Pellora", "<Control>n"}, {"open-window:router-3", "Open in new _window", ""}}}};
    ASSERT_EQ(app->create_window(window_spec), std::nullopt);
    desktop::Window* window = app->window("router-3");
    menu_choices.clear();
    // GTK runs the window's accelerators before the web view would see the key.
    EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(window->gtk_window()), GDK_KEY_n, GDK_CONTROL_MASK));
    EXPECT_FALSE(gtk_accel_groups_activate(G_OBJECT(window->gtk_window()), GDK_KEY_w, GDK_CONTROL_MASK));
    iterate_until([] { return !menu_choices.empty(); });
    EXPECT_EQ(menu_choices, (std::vector<std::pair<std::string, std::string>>{{"router-3", "new-launcher:en"}}));
    window->destroy();
    iterate_until([] { return app->window("router-3") == nullptr; });
}

// A key press as the display would deliver it to the window.
bool press(desktop::Window& window, guint keyval, GdkModifierType state) {
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window.gtk_window())));
    event->key.keyval = keyval;
    event->key.state = state;
    event->key.time = GDK_CURRENT_TIME;
    GdkKeymapKey* keys = nullptr;
    gint n_keys = 0;
    // Accelerators are matched by the key's hardware code, as a real keyboard sends it.
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys,
                                          &n_keys) &&
        n_keys > 0) {
        event->key.hardware_keycode = keys[0].keycode;
        event->key.group = keys[0].group;
    }
    g_free(keys);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    const bool handled = gtk_widget_event(window.gtk_window(), event);
    gdk_event_free(event);
    return handled;
}

TEST_F(Framework, KeyPressesReachTheWindowsHandlerBeforeItsMenu) {
    std::vector<desktop::KeyPress> keys;
    bool take = true;
    desktop::WindowSpec window_spec;
    window_spec.label = "router-4";
    window_spec.url = "about:blank";
    window_spec.menus = {{"_App", {{"new-launcher:en", "_New Pellora", "<Control>n"}}}};
    window_spec.on_key_press = [&](const desktop::KeyPress& key) {
        keys.push_back(key);
        return take;
    };
    ASSERT_EQ(app->create_window(window_spec), std::nullopt);
    desktop::Window* window = app->window("router-4");
    iterate_until([&] { return gtk_widget_get_window(window->gtk_window()) != nullptr; });
    menu_choices.clear();

    EXPECT_TRUE(press(*window, GDK_KEY_n, GDK_CONTROL_MASK));
    EXPECT_TRUE(press(*window, GDK_KEY_N, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)));
    EXPECT_TRUE(press(*window, GDK_KEY_F5, GdkModifierType(0)));
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0].letter, U'n');
    EXPECT_TRUE(keys[0].control);
    EXPECT_FALSE(keys[0].shift);
    EXPECT_EQ(keys[1].letter, U'n') << "the letter comes in lower case whatever the shift";
    EXPECT_TRUE(keys[1].control && keys[1].shift);
    EXPECT_EQ(keys[2].letter, 0u);
    iterate_until([] { return false; }, 100ms);
    EXPECT_TRUE(menu_choices.empty()) << "a key the handler took never reaches the menu";

    // A key the handler leaves goes on to the menu's accelerators.
    take = false;
    EXPECT_TRUE(press(*window, GDK_KEY_n, GDK_CONTROL_MASK));
    iterate_until([] { return !menu_choices.empty(); });
    EXPECT_EQ(menu_choices, (std::vector<std::pair<std::string, std::string>>{{"router-4", "new-launcher:en"}}));
    window->destroy();
    iterate_until([] { return app->window("router-4") == nullptr; });
}

TEST_F(Framework, AWindowJoinsTheProfileOfAnOpenPageOfAnotherSite) {
    desktop::WindowSpec first;
    first.label = "router-5";
    first.url = "about:blank";
    ASSERT_EQ(app->create_window(first), std::nullopt);
    desktop::WindowSpec second = first;
    second.label = "router-5_w1";
    second.joins_profile_of = "router-5";
    EXPECT_EQ(app->create_window(second), std::nullopt);
    EXPECT_TRUE(webkit_web_view_is_ephemeral(app->window("router-5_w1")->web_view()));

    desktop::WindowSpec stranger = first;
    stranger.label = "router-6";
    stranger.joins_profile_of = "router-9";
    EXPECT_EQ(app->create_window(stranger), "no page of another site in a window labelled router-9");
    stranger.joins_profile_of = "main";
    EXPECT_EQ(app->create_window(stranger), "no page of another site in a window labelled main")
        << "the application's own profile is never shared with a page of another site";
    EXPECT_EQ(app->window("router-6"), nullptr);
    for (const char* label : {"router-5_w1", "router-5"}) app->window(label)->destroy();
    iterate_until([] { return app->window("router-5") == nullptr && app->window("router-5_w1") == nullptr; });
}

// The file pickers open on the display now.
std::vector<GtkWidget*> open_pickers() {
    std::vector<GtkWidget*> pickers;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
            pickers.push_back(GTK_WIDGET(w->data));
    g_list_free(windows);
    return pickers;
}

GtkWidget* picker_opened_by_page(desktop::Window& window) {
    EXPECT_EQ(open_pickers().size(), 0u);
    // A script the host runs counts as the person's own gesture, as a click on the input would.
    run_in_page(window, "document.getElementById('file').click(); return true");
    iterate_until([] { return open_pickers().size() == 1; });
    auto pickers = open_pickers();
    return pickers.size() == 1 ? pickers[0] : nullptr;
}

// Presses the picker's Open button, as Enter in the picker does.
void press_open(GtkWidget* picker) { ASSERT_TRUE(gtk_window_activate_default(GTK_WINDOW(picker))); }

// Picks the file and presses Open, once the picker shows it chosen.
void pick_and_open(GtkWidget* picker, const std::string& path) {
    gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(picker), path.c_str());
    iterate_until([&] {
        char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(picker));
        const bool there = chosen && path == chosen;
        g_free(chosen);
        return there;
    });
    press_open(picker);
}

// Picks the file and presses Open; returns once the page's input holds it by that name.
void choose(GtkWidget* picker, desktop::Window& window, const std::string& path, const std::string& name) {
    pick_and_open(picker, path);
    iterate_until([&] {
        return run_in_page(window, "const f = document.getElementById('file').files; return f.length && f[0].name") ==
               "\"" + name + "\"";
    });
}

bool passes(GtkFileFilter* filter, const char* name) {
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = name;
    return gtk_file_filter_filter(filter, &info);
}

// A window of the app under the label whose page is `html`, with the file picker given; null when it could not be
// made.
desktop::Window* picker_window(desktop::App& app, const std::string& label, desktop::FilePicker picker,
                               const char* html) {
    desktop::WindowSpec window_spec;
    window_spec.label = label;
    window_spec.url = "about:blank";
    window_spec.file_picker = std::move(picker);
    EXPECT_EQ(app.create_window(window_spec), std::nullopt);
    desktop::Window* window = app.window(label);
    if (window) webkit_web_view_load_html(window->web_view(), html, "http://localhost/");
    return window;
}

TEST_F(Framework, FileInputsOfferTheWindowsKindsOfFileFirstAndAllFilesAfter) {
    desktop::Window* window =
        picker_window(*app, "picker",
                      desktop::FilePicker{{{"Exported address books (*.pelbook)", {".pelbook"}}}, "", ""},
                      "<input id=file type=file accept=\".pelbook\">");
    ASSERT_NE(window, nullptr);
    iterate_until([&] { return run_in_page(*window, "return !!document.getElementById('file')") == "true"; });
    char* folder = g_dir_make_tmp("picker-XXXXXX", nullptr);
    ASSERT_NE(folder, nullptr);
    const std::string book = std::string(folder) + "/book.pelbook";
    ASSERT_TRUE(g_file_set_contents(book.c_str(), "sealed", -1, nullptr));

    // Cancelled: the input keeps no file, and the page can open its picker again.
    GtkWidget* picker = picker_opened_by_page(*window);
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(picker)), GTK_WINDOW(window->gtk_window()));
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(picker));
    ASSERT_EQ(g_slist_length(filters), 2u);
    auto* kind = GTK_FILE_FILTER(filters->data);
    auto* all = GTK_FILE_FILTER(filters->next->data);
    g_slist_free(filters);
    EXPECT_STREQ(gtk_file_filter_get_name(kind), "Exported address books (*.pelbook)");
    EXPECT_STREQ(gtk_file_filter_get_name(all), "All files");
    EXPECT_EQ(gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(picker)), kind) << "the kind is offered at first";
    struct Name {
        const char* name;
        bool of_the_kind;
    };
    for (const Name& n : std::vector<Name>{{"addressbook-20260305-070809.pelbook", true},
                                           {"BOOK.PELBOOK", true},
                                           {"addressbook.json", false},
                                           {"vault.json", false},
                                           {"book.pelbook.json", false},
                                           {"pelbook", false}}) {
        EXPECT_EQ(passes(kind, n.name), n.of_the_kind) << n.name;
        EXPECT_TRUE(passes(all, n.name)) << n.name;
    }
    gtk_dialog_response(GTK_DIALOG(picker), GTK_RESPONSE_CANCEL);
    iterate_until([] { return open_pickers().empty(); });
    EXPECT_EQ(run_in_page(*window, "return document.getElementById('file').files.length"), "0");

    // Chosen: the page's input holds the file.
    picker = picker_opened_by_page(*window);
    ASSERT_NE(picker, nullptr);
    choose(picker, *window, book, "book.pelbook");
    EXPECT_EQ(run_in_page(*window, "return [...document.getElementById('file').files].map((f) => f.name)"),
              R"(["book.pelbook"])");
    EXPECT_TRUE(open_pickers().empty());

    // A picker still open goes with its window.
    ASSERT_NE(picker_opened_by_page(*window), nullptr);
    window->destroy();
    iterate_until([] { return app->window("picker") == nullptr && open_pickers().empty(); });
    EXPECT_TRUE(open_pickers().empty());
    g_remove(book.c_str());
    g_rmdir(folder);
    g_free(folder);
}

// What the picker is handed: a regular file only. A named pipe, a socket, a character device and a link to a pipe
// are refused at once: the input keeps no file, the page's function is told the name the person chose, and the
// page goes on answering (its own read of the file, which would wait on a pipe for ever, never starts). A link to
// a regular file hands that file.
TEST_F(Framework, ThePickerHandsThePageRegularFilesOnlyAndNamesWhatItRefuses) {
    desktop::Window* window = picker_window(*app, "regular", desktop::FilePicker{{}, "", "", "refused"},
                                            "<input id=file type=file><script>"
                                            "window.told = []; window.read = [];"
                                            "function refused(name) { window.told.push(name); }"
                                            "document.getElementById('file').addEventListener('change', async "
                                            "(event) => {"
                                            "  const file = event.target.files[0];"
                                            "  window.read.push(file.name + ':' + (await file.text()).length); });"
                                            "</script>");
    ASSERT_NE(window, nullptr);
    iterate_until([&] { return run_in_page(*window, "return typeof refused") == R"("function")"; });
    char* made = g_dir_make_tmp("regular-XXXXXX", nullptr);
    ASSERT_NE(made, nullptr);
    const std::string folder = made;
    g_free(made);
    const std::string pipe = folder + "/pipe.pelbook";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string socket_path = folder + "/socket.pelbook";
    const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 1), 0);
    const std::string to_pipe = folder + "/link-to-pipe.pelbook";
    ASSERT_EQ(::symlink(pipe.c_str(), to_pipe.c_str()), 0);
    const std::string book = folder + "/book.pelbook";
    ASSERT_TRUE(g_file_set_contents(book.c_str(), "sealed", -1, nullptr));
    const std::string to_book = folder + "/link-to-book.pelbook";
    ASSERT_EQ(::symlink(book.c_str(), to_book.c_str()), 0);

    std::string told = "[";
    for (const std::string& path : {pipe, socket_path, std::string("/dev/zero"), to_pipe}) {
        SCOPED_TRACE(path);
        GtkWidget* picker = picker_opened_by_page(*window);
        ASSERT_NE(picker, nullptr);
        pick_and_open(picker, path);
        iterate_until([] { return open_pickers().empty(); });
        told += std::string(told.size() > 1 ? "," : "") + "\"" + path.substr(path.rfind('/') + 1) + "\"";
        iterate_until([&] { return run_in_page(*window, "return window.told") == told + "]"; });
        EXPECT_EQ(run_in_page(*window, "return window.told"), told + "]") << "the page is told at once";
        EXPECT_EQ(run_in_page(*window, "return document.getElementById('file').files.length"), "0");
        EXPECT_EQ(run_in_page(*window, "return window.read"), "[]") << "nothing was handed to be read";
    }

    // A link to a regular file: the file is handed over and read.
    GtkWidget* picker = picker_opened_by_page(*window);
    ASSERT_NE(picker, nullptr);
    choose(picker, *window, to_book, "book.pelbook");
    iterate_until([&] { return run_in_page(*window, "return window.read") == R"(["book.pelbook:6"])"; });
    EXPECT_EQ(run_in_page(*window, "return window.read"), R"(["book.pelbook:6"])");
    EXPECT_EQ(run_in_page(*window, "return window.told"), told + "]");

    window->destroy();
    iterate_until([] { return app->window("regular") == nullptr; });
    ::close(listening);
    for (const std::string& path : {to_book, book, to_pipe, socket_path, pipe}) g_remove(path.c_str());
    g_rmdir(folder.c_str());
}

std::string button_label(GtkWidget* button) {
    return button && GTK_IS_BUTTON(button) ? gtk_button_get_label(GTK_BUTTON(button)) : "";
}

// The folder the picker shows, once it has loaded it.
std::string current_folder(GtkWidget* picker) {
    std::string text;
    iterate_until([&] {
        char* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(picker));
        text = folder ? folder : "";
        g_free(folder);
        return !text.empty();
    });
    return text;
}

// The picker speaks the page's language: its title, buttons and kinds of file are the words the page's function
// gives. It opens in the window's folder (while that does not exist yet, in the folder holding it), and a file
// picked there goes into no list of recently used files.
TEST_F(Framework, ThePickerSpeaksThePagesWordsOpensInItsFolderAndAddsNoRecentFile) {
    // What the user's list of recently used files held before stays there.
    GtkRecentManager* recent = gtk_recent_manager_get_default();
    const char* before = "file:///tmp/opened-by-another-program.txt";
    GtkRecentData data{};
    data.mime_type = const_cast<gchar*>("text/plain");
    data.app_name = const_cast<gchar*>("another-program");
    data.app_exec = const_cast<gchar*>("another-program %u");
    ASSERT_TRUE(gtk_recent_manager_add_full(recent, before, &data));
    char* base = g_dir_make_tmp("picker-XXXXXX", nullptr);
    ASSERT_NE(base, nullptr);
    const std::string exports = std::string(base) + "/exports";
    desktop::Window* window =
        picker_window(*app, "words",
                      desktop::FilePicker{{{"Exported address books (*.pelbook)", {".pelbook"}}},
                                          exports,
                                          "pickerWords"},
                      "<input id=file type=file accept=\".pelbook\"><script>"
                      "function pickerWords() { return { title: 'Pilih buku alamat hasil ekspor', "
                      "open: 'Buka', cancel: 'Batal', all: 'Semua berkas', "
                      "kinds: ['Buku alamat hasil ekspor (*.pelbook)'] }; }</script>");
    ASSERT_NE(window, nullptr);
    iterate_until([&] { return run_in_page(*window, "return typeof pickerWords") == R"("function")"; });

    GtkWidget* picker = picker_opened_by_page(*window);
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(current_folder(picker), base) << "no exports yet: the folder that holds them";
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(picker)), "Pilih buku alamat hasil ekspor");
    EXPECT_EQ(button_label(gtk_window_get_default_widget(GTK_WINDOW(picker))), "Buka");
    EXPECT_EQ(button_label(gtk_dialog_get_widget_for_response(GTK_DIALOG(picker), GTK_RESPONSE_CANCEL)), "Batal");
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(picker));
    std::vector<std::string> names;
    for (GSList* f = filters; f; f = f->next) names.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
    g_slist_free(filters);
    EXPECT_EQ(names, (std::vector<std::string>{"Buku alamat hasil ekspor (*.pelbook)", "Semua berkas"}));
    gtk_dialog_response(GTK_DIALOG(picker), GTK_RESPONSE_CANCEL);
    iterate_until([] { return open_pickers().empty(); });

    ASSERT_EQ(g_mkdir(exports.c_str(), 0700), 0);
    const std::string book = exports + "/addressbook-20261215-101112.pelbook";
    ASSERT_TRUE(g_file_set_contents(book.c_str(), "sealed", -1, nullptr));
    picker = picker_opened_by_page(*window);
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(current_folder(picker), exports);
    choose(picker, *window, book, "addressbook-20261215-101112.pelbook");
    // The recent files list learns of a file a moment after it is picked, when it was told at all.
    char* uri = g_filename_to_uri(book.c_str(), nullptr, nullptr);
    iterate_until([&] { return gtk_recent_manager_has_item(recent, uri); }, 2s);
    EXPECT_FALSE(gtk_recent_manager_has_item(recent, uri));
    EXPECT_TRUE(gtk_recent_manager_has_item(recent, before));
    g_free(uri);
    gtk_recent_manager_remove_item(recent, before, nullptr);

    window->destroy();
    iterate_until([] { return app->window("words") == nullptr; });
    g_remove(book.c_str());
    g_rmdir(exports.c_str());
    g_rmdir(base);
    g_free(base);
}

}  // namespace
