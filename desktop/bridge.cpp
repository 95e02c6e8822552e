// The bridge between the application's page and native commands: the script that gives the page
// window.pellora, the message handler that admits or refuses each call, answers and events.
#include <glib.h>
#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstring>
#include <functional>

#include "desktop/app_impl.hpp"

namespace desktop {

struct Reply::State {
    WebKitScriptMessageReply* reply;
    JSCContext* js;  // the calling page's context, in which its answer is made
    std::string command;
    App::Impl* impl;     // where an answer of megabytes is held for the page to read
    std::string window;  // the label of the calling window
    unsigned page = 0;   // its pages_loaded when the call came
    std::atomic<bool> answered{false};

    ~State();
    void finish(bool ok, std::string text);
};

namespace {

constexpr const char* handler_name = "pellora";

// An answer of more than this is held for the page to read from the application's scheme (held_answers.hpp).
constexpr std::size_t large_answer = 1u << 20;

bool on_loop_thread() { return g_main_context_is_owner(g_main_context_default()); }

// Whether the page that asked is still in the window labelled `window`: only it could read a held answer.
bool page_still_there(App::Impl& impl, const std::string& window, unsigned page) {
    auto found = impl.windows.find(window);
    return found != impl.windows.end() && found->second->web_view() && found->second->pages_loaded() == page;
}

// The page's promise gets the answer's JSON text, which the bridge script parses, keeping the order of members;
// or, for an answer of megabytes, an object naming the address it reads the text from.
void answer_now(WebKitScriptMessageReply* reply, JSCContext* js, bool ok, std::string text, App::Impl* impl,
                const std::string& window, unsigned page) {
    if (!ok) {
        webkit_script_message_reply_return_error_message(reply, text.c_str());
        return;
    }
    const bool large = impl && text.size() > large_answer;
    std::optional<std::string> held;
    if (large && page_still_there(*impl, window, page))
        held = impl->held_answers.hold(window, text, impl->after_large_answer);
    JSCValue* value;
    if (held) {
        value = jsc_value_new_object(js, nullptr, nullptr);
        JSCValue* address = jsc_value_new_string(js, held->c_str());
        jsc_value_object_set_property(value, "answer", address);
        g_object_unref(address);
    } else {
        value = jsc_value_new_string(js, text.c_str());
    }
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    // An answer of megabytes that could not be held crossed as a value: its copies on the way are gone now.
    if (large && !held && impl->after_large_answer) {
        text = std::string();
        impl->after_large_answer();
    }
}

std::string refusal_of(std::string_view command) {
    return "command `" + std::string(command) + "` is not allowed here";
}

// The page, the window and the name must all be admitted by the context before a handler sees a call.
bool admitted(const Context& context, const Window& window, const std::string& command) {
    if (!is_app_page(webkit_web_view_get_uri(window.web_view()))) return false;
    auto grant = context.allowed_commands.find(command);
    if (grant == context.allowed_commands.end()) return false;
    for (const std::string& pattern : grant->second.windows)
        if (g_pattern_match_simple(pattern.c_str(), window.label().c_str())) return true;
    return false;
}

// A call's arguments may carry a password: each copy the bridge owns is overwritten before it goes (the one it
// hands to the command handler goes with the call). (The page's own string stays with the web engine.) The text the
// engine hands over is overwritten over its whole block, not its length only: the engine sizes that block for the
// longest form the text could take, and the rest of it may hold what an earlier owner of the memory left there.
void wipe_text(std::string& text) {
    text.resize(text.capacity());
    explicit_bzero(text.data(), text.size());
    text.clear();
}

std::string property_text(JSCValue* object, const char* name, bool& is_string) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    is_string = value && jsc_value_is_string(value);
    std::string text;
    if (is_string) {
        char* raw = jsc_value_to_string(value);
        text.assign(raw, std::strlen(raw));
        // GLib allocates with the C allocator, which knows the block's whole size.
        explicit_bzero(raw, malloc_usable_size(raw));
        g_free(raw);
    }
    if (value) g_object_unref(value);
    return text;
}

struct HandlerData {
    App* app;
    std::string label;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* raw_reply, gpointer data) {
    auto* where = static_cast<HandlerData*>(data);
    App& app = *where->app;
    App::Impl& impl = app.internals();
    Window* window = app.window(where->label);

    bool key_ok = false, cmd_ok = false;
    std::string key = jsc_value_is_object(message) ? property_text(message, "key", key_ok) : std::string();
    std::string command = jsc_value_is_object(message) ? property_text(message, "cmd", cmd_ok) : std::string();
    if (!window || !key_ok || !cmd_ok || key != impl.invoke_key) {
        webkit_script_message_reply_return_error_message(raw_reply, "the call did not come through the bridge");
        return TRUE;
    }
    if (!admitted(app.context(), *window, command)) {
        webkit_script_message_reply_return_error_message(raw_reply, refusal_of(command).c_str());
        return TRUE;
    }

    bool args_ok = false;
    std::string args = property_text(message, "args", args_ok);
    if (!args_ok) {
        webkit_script_message_reply_return_error_message(raw_reply, "the call did not come through the bridge");
        return TRUE;
    }
    Call call{where->label, command, std::move(args)};
    struct WipedAtEnd {
        std::string& text;
        ~WipedAtEnd() { wipe_text(text); }
    } args_wiped{call.args_json};

    auto state = std::make_shared<Reply::State>();
    state->reply = webkit_script_message_reply_ref(raw_reply);
    state->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    state->command = command;
    state->impl = &impl;
    state->window = where->label;
    state->page = window->pages_loaded();
    Reply reply(state);
    if (!impl.command_handler) {
        reply.reject("no command handler is registered");
        return TRUE;
    }
    impl.command_handler(app, std::move(call), reply);
    return TRUE;
}

}  // namespace

Reply::State::~State() {
    // A reply dropped unanswered would leave the page's promise pending for ever.
    bool was = answered.exchange(true);
    WebKitScriptMessageReply* r = reply;
    JSCContext* c = js;
    std::string text = was ? std::string() : "command `" + command + "` gave no answer";
    auto release = [r, c, was, text] {
        if (!was) answer_now(r, c, false, text, nullptr, {}, 0);
        webkit_script_message_reply_unref(r);
        g_object_unref(c);
    };
    if (on_loop_thread())
        release();
    else
        App::run_on_main(release);
}

void Reply::State::finish(bool ok, std::string text) {
    if (answered.exchange(true)) return;
    if (on_loop_thread()) {
        answer_now(reply, js, ok, std::move(text), impl, window, page);
        return;
    }
    WebKitScriptMessageReply* r = webkit_script_message_reply_ref(reply);
    JSCContext* c = JSC_CONTEXT(g_object_ref(js));
    App::run_on_main([r, c, ok, text = std::move(text), impl = impl, window = window, page = page]() mutable {
        answer_now(r, c, ok, std::move(text), impl, window, page);
        webkit_script_message_reply_unref(r);
        g_object_unref(c);
    });
}

void Reply::resolve(std::string json) const { state_->finish(true, std::move(json)); }
void Reply::reject(std::string sentence) const { state_->finish(false, std::move(sentence)); }

std::string make_bridge_script(const std::string& invoke_key) {
    // The key is Z85: no quote or backslash can occur in it.
    return R"JS((() => {
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pellora;
  if (!port) return;
  const post = port.postMessage.bind(port);
  const key = ")JS" +
           invoke_key + R"JS(";
  const listeners = new Map();
  const invoke = (cmd, args) => {
    let sent;
    try {
      // Arguments travel as JSON: what JSON cannot carry is dropped or refused here, in the page.
      // The text itself crosses, so that the native side sees members in the page's order.
      const json = args === undefined ? '{}' : JSON.stringify(args);
      sent = post({ key, cmd, args: json === undefined ? 'null' : json });
    } catch (e) {
      return Promise.reject(String(e && e.message !== undefined ? e.message : e));
    }
    const parse = (text) => {
      try { return JSON.parse(text); } catch { throw `the answer of command \`${cmd}\` was not JSON`; }
    };
    // An answer of megabytes comes as the address of its text, read once.
    const read = (reply) => {
      if (typeof reply === 'string') return parse(reply);
      return fetch(reply.answer, { cache: 'no-store' })
        .then((response) => (response.ok ? response.text() : Promise.reject()))
        .then(parse, () => { throw `the answer of command \`${cmd}\` could not be read`; });
    };
    return sent.then(read,
                     (e) => { throw (e && e.message !== undefined ? e.message : String(e)); });
  };
  const listen = (event, handler) => {
    if (typeof handler !== 'function') throw new TypeError('listen needs a function');
    if (!listeners.has(event)) listeners.set(event, new Set());
    const entry = (payload) => handler({ event, payload });
    listeners.get(event).add(entry);
    return () => { const set = listeners.get(event); if (set) set.delete(entry); };
  };
  const emit = (event, payload) => {
    for (const entry of [...(listeners.get(event) || [])]) {
      try { entry(payload); } catch (e) { setTimeout(() => { throw e; }); }
    }
  };
  const fixed = (value) => ({ value, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, 'pellora', fixed(Object.freeze({ invoke, listen })));
  Object.defineProperty(window, '__pelloraEmit', fixed(emit));
})();)JS";
}

void attach_bridge(App& app, App::Impl& impl, Window& window, WebKitUserContentManager* ucm) {
    std::string allowed_pages = std::string(app_origin) + "/*";
    const gchar* allow_list[] = {allowed_pages.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(impl.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);

    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, handler_name, nullptr);
    std::string signal = std::string("script-message-with-reply-received::") + handler_name;
    g_signal_connect_data(
        ucm, signal.c_str(), G_CALLBACK(on_message), new HandlerData{&app, window.label()},
        [](gpointer data, GClosure*) { delete static_cast<HandlerData*>(data); }, GConnectFlags(0));
}

bool App::emit(std::string_view label, const std::string& event, const std::string& payload_json) {
    Window* target = window(label);
    if (!target || !target->has_bridge()) return false;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
    // The values travel as arguments: no script text is ever made from them.
    webkit_web_view_call_async_javascript_function(
        target->web_view(), "if (window.__pelloraEmit) window.__pelloraEmit(name, JSON.parse(payload));", -1,
        g_variant_builder_end(&builder), nullptr, nullptr, nullptr, nullptr, nullptr);
    return true;
}

}  // namespace desktop
