// The application: registrations, the event loop, the windows by label.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>

#include "desktop/app_impl.hpp"
#include "desktop/invoke_key.hpp"

namespace desktop {

// Gathers handlers in a Builder, moves them into an App and drives the GTK loop until the process
// ends. build() has to succeed before run(), which queues the setup hook and the ready callback,
// then blocks in gtk_main. exit() stores the code and quits the loop; run() then makes the exit
// callback and leaves through end_process. The streams are flushed by hand there because _Exit
// runs neither destructors nor atexit handlers.
void end_process(int code) {
    end_web_helpers();
    std::fflush(nullptr);
    std::_Exit(code);
}

// The draw may fail; the empty optional is kept until build(), which can report it.
Builder::Builder() : invoke_key_(draw_invoke_key()) {}

// As with the other setters, a second call replaces the handler given before.
Builder& Builder::on_command(CommandHandler handler) {
    command_handler_ = std::move(handler);
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    setup_hook_ = std::move(hook);
    return *this;
}
Builder& Builder::on_menu_event(MenuHandler handler) {
    menu_handler_ = std::move(handler);
    return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
    window_event_handler_ = std::move(handler);
    return *this;
}
Builder& Builder::on_terminate(TerminateHandler handler) {
    terminate_handler_ = std::move(handler);
    return *this;
}
Builder& Builder::after_large_answer(LargeAnswerHook hook) {
    large_answer_hook_ = std::move(hook);
    return *this;
}

// Success moves the registrations out of the builder, so it serves for one application.
std::unique_ptr<App> Builder::build(Context context, std::string& error) {
    if (!invoke_key_) {
        error = "the system random source gave no invoke key";
        return nullptr;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        // DISPLAY=":9" gives "cannot open the display :9"; unset or empty, the name is left off.
        error = std::string("cannot open the display") + (display && *display ? std::string(" ") + display : "");
        return nullptr;
    }
    // The constructor is private, so std::make_unique could not reach it.
    return std::unique_ptr<App>(new App(std::move(*this), std::move(context)));
}

App::App(Builder&& builder, Context context)
    : states_(std::move(builder.states_)), context_(std::move(context)), impl_(std::make_unique<Impl>()) {
    impl_->command_handler = std::move(builder.command_handler_);
    impl_->setup_hook = std::move(builder.setup_hook_);
    impl_->menu_handler = std::move(builder.menu_handler_);
    impl_->window_event_handler = std::move(builder.window_event_handler_);
    impl_->terminate_handler = std::move(builder.terminate_handler_);
    impl_->after_large_answer = std::move(builder.large_answer_hook_);
    // Dereferenced unchecked: build() has already refused an empty key.
    impl_->invoke_key = *builder.invoke_key_;
    impl_->bridge_script = make_bridge_script(impl_->invoke_key);

    GList* icons = nullptr;
    for (const std::string& png : context_.default_icon_pngs) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (loader &&
            gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            // The loader owns the pixbuf, so the list takes its own reference to outlive the unref
            // below.
            if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
                icons = g_list_append(icons, g_object_ref(pixbuf));
        }
        if (loader) g_object_unref(loader);
    }
    // An icon that cannot be read leaves the windows with the system's default; nothing is said.
    if (icons) {
        gtk_window_set_default_icon_list(icons);
        g_list_free_full(icons, g_object_unref);
    }
}

App::~App() = default;

void App::run(RunCallback callback) {
    // Lives in run()'s frame, which stays valid for the idle callback because run() never returns.
    struct Start {
        App* app;
        RunCallback* callback;
    } start{this, &callback};
    // Queued before gtk_main, so the hook runs inside the loop, and an exit() from it quits that
    // loop; the ready callback still follows.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto* s = static_cast<Start*>(data);
            App& app = *s->app;
            if (app.impl_->setup_hook) {
                if (std::optional<std::string> error = app.impl_->setup_hook(app)) {
                    std::fprintf(stderr, "%s: the setup hook failed: %s\n", app.context_.product_name.c_str(),
                                 error->c_str());
                    // Ends at once with code 1: the callback gets neither ready nor exit.
                    end_process(1);
                }
            }
            if (*s->callback) (*s->callback)(app, RunEvent::ready);
            return G_SOURCE_REMOVE;
        },
        &start, nullptr);
    if (impl_->terminate_handler) {
        // Through the loop: the handler may do what a signal handler may not (hide windows, take locks). Ctrl+C
        // in a terminal (SIGINT) and a closed terminal (SIGHUP) ask for the same end as SIGTERM.
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
            g_unix_signal_add(
                signal,
                [](gpointer data) -> gboolean {
                    App& app = *static_cast<App*>(data);
                    app.impl_->terminate_handler(app);
                    // Keeps the source, so a repeated signal calls the handler again; the loop
                    // ends only if something calls exit().
                    return G_SOURCE_CONTINUE;
                },
                this);
        }
    }
    impl_->loop_running = true;
    gtk_main();
    // Cleared before the callback, so an exit(3) made there ends the process directly with 3
    // instead of quitting a loop that is gone.
    impl_->loop_running = false;
    if (callback) callback(*this, RunEvent::exit);
    end_process(impl_->exit_code);
}

// With the loop running this returns to its caller, and a later call may still change the code:
// exit(2), then exit(0), ends with 0.
void App::exit(int code) {
    impl_->exit_code = code;
    if (impl_->loop_running)
        gtk_main_quit();
    else
        end_process(code);
}

// A destroyed window can still have its entry in the map, so it is filtered here; the pointer
// stays owned by the map.
Window* App::window(std::string_view label) {
    auto found = impl_->windows.find(label);
    return found == impl_->windows.end() || found->second->destroyed_ ? nullptr : found->second.get();
}

std::vector<std::string> App::window_labels() const {
    std::vector<std::string> labels;
    for (auto& [label, window] : impl_->windows)
        if (!window->destroyed_) labels.push_back(label);
    return labels;
}

// GDK measures in application pixels: a 3840x2160 screen at scale 2 is listed as 1920x1080 with
// scale factor 2.
std::vector<Monitor> App::monitors() const {
    std::vector<Monitor> list;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return list;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        const char* model = gdk_monitor_get_model(monitor);
        list.push_back(
            {model ? model : "", {area.x, area.y}, {area.width, area.height}, gdk_monitor_get_scale_factor(monitor)});
    }
    return list;
}

// On a thread that already owns the default context, the work runs before this returns; otherwise
// it is queued. The heap copy is freed by the destroy callback.
void App::run_on_main(std::function<void()> work) {
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace desktop
