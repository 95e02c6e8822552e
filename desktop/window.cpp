// Windows: creation from a window_spec, their operations, and the events they report.
#include <gtk/gtk.h>

#include <algorithm>

#include "desktop/app_impl.hpp"
#include "desktop/automation.hpp"

namespace desktop {

namespace {

// What one menu item needs when chosen. It keeps the window's label, not a pointer, so an item
// chosen after the window has gone finds no window and does nothing.
struct MenuData {
    App* app;
    std::string label;
    std::string id;
};

void on_menu_item(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<MenuData*>(data);
    App& app = *item->app;
    Window* window = app.window(item->label);
    if (window && app.internals().menu_handler) app.internals().menu_handler(app, *window, item->id);
}

// Builds one drop-down list for each menu and connects its entries to on_menu_item. The bar comes
// back not yet shown; create_window packs it and shows it.
GtkWidget* make_menu_bar(App& app, const std::string& label, const std::vector<Menu>& menus, GtkAccelGroup* accel) {
    GtkWidget* bar = gtk_menu_bar_new();
    for (const Menu& menu : menus) {
        GtkWidget* top = gtk_menu_item_new_with_mnemonic(menu.text.c_str());
        GtkWidget* list = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(list), accel);
        for (const MenuItem& entry : menu.items) {
            GtkWidget* item = gtk_menu_item_new_with_mnemonic(entry.text.c_str());
            // Each connection owns its MenuData: GTK calls the second function when the handler
            // goes away, at the latest with the item, and that frees it.
            g_signal_connect_data(
                item, "activate", G_CALLBACK(on_menu_item), new MenuData{&app, label, entry.id},
                [](gpointer data, GClosure*) { delete static_cast<MenuData*>(data); }, GConnectFlags(0));
            // The key stays 0 when the entry has no accelerator or its text cannot be parsed, and
            // the item then works without a shortcut. "<Control>q" gives the key q with the
            // control modifier.
            guint key = 0;
            GdkModifierType mods{};
            if (!entry.accelerator.empty()) gtk_accelerator_parse(entry.accelerator.c_str(), &key, &mods);
            // GTK runs accelerators before the web view sees the key, so the page never gets it.
            if (key) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
            gtk_menu_shell_append(GTK_MENU_SHELL(list), item);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), list);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    return bar;
}

Window* window_of(gpointer data) { return static_cast<Window*>(data); }

// The event is passed by reference so that the handler can write an answer into it, which
// on_delete reads back.
void report(Window& window, WindowEvent& event) {
    App::Impl& impl = window.app().internals();
    if (impl.window_event_handler) impl.window_event_handler(window, event);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    WindowEvent event{WindowEventKind::close_requested};
    report(*window_of(data), event);
    // TRUE tells GTK that the request was dealt with and the window stays; FALSE lets GTK go on to
    // destroy it, which leads to WindowSignals::destroyed.
    return event.refuse_close;
}

}  // namespace

// Friends of Window need names outside the anonymous namespace.
struct WindowSignals {
    // GTK sends this event for moves and for resizes, sometimes with nothing changed, so both
    // values are compared with the last ones seen and only a difference is reported. The values
    // come from the window's own methods and so are in the same scaled units as those give.
    static gboolean configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
        Window& window = *window_of(data);
        Point position = window.outer_position();
        Size size = window.outer_size();
        if (position.x != window.last_position_.x || position.y != window.last_position_.y) {
            // Stored before the report, so that another configure event during the handler does
            // not report the same move twice.
            window.last_position_ = position;
            WindowEvent event{WindowEventKind::moved};
            report(window, event);
        }
        // The handler for the move may have closed this window. If its label no longer leads to
        // this object, no resize is reported for it.
        if (window.app().window(window.label()) != &window) return FALSE;
        if (size.width != window.last_size_.width || size.height != window.last_size_.height) {
            window.last_size_ = size;
            WindowEvent event{WindowEventKind::resized};
            report(window, event);
        }
        return FALSE;
    }
    static gboolean state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        // The event carries the complete set of flags, not just the changed ones, so it replaces
        // the old value. is_minimized reads it.
        window_of(data)->state_flags_ = event->new_window_state;
        return FALSE;
    }
    static void destroyed(GtkWidget*, gpointer data) {
        Window& window = *window_of(data);
        App& app = window.app();
        WindowEvent event{WindowEventKind::destroyed};
        // Reported while the GTK pointers are still set, so the handler can still ask the window
        // about itself.
        report(window, event);
        window.destroyed_ = true;
        // With both pointers cleared, later calls such as show, close or navigate find nothing to
        // act on and return.
        window.window_ = nullptr;
        window.view_ = nullptr;
        // No page is left to read what was held for this window.
        app.internals().held_answers.let_go(window.label());
        // The object goes once the signal is over, so that nothing above it still holds it.
        std::string label = window.label();
        // The label is captured by value because the window may be gone when this runs.
        App::run_on_main([&app, label] {
            auto& windows = app.internals().windows;
            auto found = windows.find(label);
            // A new window may have taken the label in the meantime. Only an entry marked as
            // destroyed is erased, so the new one stays.
            if (found != windows.end() && found->second->destroyed_) windows.erase(found);
        });
    }
    static void load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer data) {
        // The page that asked for the answers held for this window is gone once another one is in its place.
        if (load_event != WEBKIT_LOAD_COMMITTED) return;
        Window& window = *window_of(data);
        // Counted at the commit, so a load that starts but does not get that far adds nothing.
        ++window.pages_loaded_;
        window.app().internals().held_answers.let_go(window.label());
    }
    // Rules on navigations and new windows, and leaves other decisions, such as those about
    // responses, to WebKit by returning FALSE. TRUE means the decision was made here.
    static gboolean decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                           gpointer data) {
        Window& window = *window_of(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        bool allowed;
        if (window.bridge_) {
            // The page with the bridge stays on its own origin, and never opens windows.
            allowed = !new_window && is_app_page(uri);
        } else {
            // A window without an allow_navigation_ function may go anywhere. The address is an
            // empty string when the request has none.
            allowed = window.allow_navigation_ ? window.allow_navigation_(uri ? uri : "", new_window) : true;
            // A new window the page may open is then asked for through "create", where it is made.
            if (new_window && !window.on_new_window_) allowed = false;
        }
        if (allowed)
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Goes through close(), so a page calling window.close() raises the same close request as the
    // person does, and the application can refuse it.
    static void close_from_page(WebKitWebView*, gpointer data) { window_of(data)->close(); }
    // window.open() and links with a target ask here. Refusing means no web view is ever made; a window
    // that is made gets a view related to the opener's, as the page's scripts expect of their new window.
    static GtkWidget* create_view(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        Window& opener = *window_of(data);
        if (opener.bridge_ || !opener.on_new_window_) return nullptr;
        const char* requested = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string uri = requested ? requested : "";
        // The same question decide puts, so the function can be asked twice about one new window
        // and should not count its calls.
        if (opener.allow_navigation_ && !opener.allow_navigation_(uri, true)) return nullptr;
        std::optional<WindowSpec> window_spec = opener.on_new_window_(uri);
        if (!window_spec) return nullptr;
        // These three fields override whatever on_new_window_ filled in: the new window gets no
        // bridge, shares the opener's profile, and starts without an address because WebKit itself
        // loads the requested one into the returned view.
        window_spec->kind = PageKind::remote;
        window_spec->url.clear();
        window_spec->joins_profile_of = opener.label();
        App& app = opener.app();
        // A value here is an error text, so this is the failure branch; the page's request then
        // yields no window.
        if (app.create_window(*window_spec)) return nullptr;
        Window* made = app.window(window_spec->label);
        return made ? GTK_WIDGET(made->view_) : nullptr;
    }
    static gboolean key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
        Window& window = *window_of(data);
        if (!window.on_key_press_) return FALSE;
        KeyPress key;
        // Lowered first, so that A and Shift+A both give 'a' and the shift flag alone tells them
        // apart. Keys that stand for no character, such as the arrows, give 0.
        key.letter = gdk_keyval_to_unicode(gdk_keyval_to_lower(event->keyval));
        key.control = event->state & GDK_CONTROL_MASK;
        key.shift = event->state & GDK_SHIFT_MASK;
        key.alt = event->state & GDK_MOD1_MASK;
        // TRUE ends the key's handling here: neither the menu's accelerators nor the page receive
        // it.
        return window.on_key_press_(key);
    }
};

// Checks the request, makes the web view, builds the GTK window around it, connects the signals
// and only then registers the window and starts loading. Gives an error text on failure and
// nothing on success; a failure leaves no entry in the windows map.
std::optional<std::string> App::create_window(const WindowSpec& window_spec) {
    if (window_spec.label.empty()) return "a window needs a label";
    if (window(window_spec.label)) return "a window labelled " + window_spec.label + " already exists";
    bool app_page = window_spec.kind == PageKind::app;
    WebKitWebView* profile_source = nullptr;
    if (!window_spec.joins_profile_of.empty()) {
        // An application page may not join a profile, so its source stays null and the request is
        // refused. The source must also be a window without the bridge whose view still exists.
        Window* source = app_page ? nullptr : window(window_spec.joins_profile_of);
        if (!source || source->has_bridge() || !source->web_view())
            return "no page of another site in a window labelled " + window_spec.joins_profile_of;
        profile_source = source->web_view();
    }
    // Other sites' pages pass an empty folder, which accepts an existing context but makes an
    // ephemeral one if there is none. An application page with a data folder must therefore be
    // created first, or ensure_web_context refuses it.
    if (auto error = ensure_web_context(*this, *impl_, app_page ? window_spec.data_folder : std::string()))
        return error;

    auto owned = std::unique_ptr<Window>(new Window(*this, window_spec.label, app_page));
    Window& w = *owned;
    w.allow_navigation_ = window_spec.allow_navigation;
    w.on_key_press_ = window_spec.on_key_press;
    if (!app_page) w.on_new_window_ = window_spec.on_new_window;

    // Each view has a content manager of its own, so a message names its window; only the app's page
    // gets the bridge.
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    if (app_page) attach_bridge(*this, *impl_, w, ucm);
    // A view related to another shares its ephemeral profile (its cookies) and its web process; every
    // other page of another site gets an ephemeral profile of its own.
    GtkWidget* view =
        profile_source
            ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", profile_source, "user-content-manager", ucm,
                                      "is-controlled-by-automation", automation_allowed() ? TRUE : FALSE, nullptr))
            : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web_context, "user-content-manager",
                                      ucm, "is-ephemeral", !app_page, "is-controlled-by-automation",
                                      automation_allowed() ? TRUE : FALSE, nullptr));
    // The view holds its own reference by now, so the one from the creation is given up.
    g_object_unref(ucm);
    if (!view) return "the web view could not be made";
    if (!app_page) {
        // An ephemeral view has a data manager of its own, which the proxy setting made in
        // ensure_web_context does not cover, so it is set again here.
        WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(WEBKIT_WEB_VIEW(view));
        webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    }
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    // Scripts can then open a window only in answer to something the person did, such as a click.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), window_spec.title.c_str());
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (!window_spec.menus.empty()) {
        GtkAccelGroup* accel = gtk_accel_group_new();
        gtk_window_add_accel_group(GTK_WINDOW(window), accel);
        // Packed ahead of the view, which makes it the box's first child; the height measurement
        // below relies on that.
        gtk_box_pack_start(GTK_BOX(box), make_menu_bar(*this, window_spec.label, window_spec.menus, accel), FALSE,
                           FALSE, 0);
        g_object_unref(accel);
    }
    gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    // The web view's size request is the least inner size; the window cannot shrink below it.
    if (window_spec.min_inner_size)
        gtk_widget_set_size_request(view, window_spec.min_inner_size->width, window_spec.min_inner_size->height);
    // The requested size is meant for the view, so the bar's height is added to the window's. With
    // a bar 28 high, 900 by 600 becomes 900 by 628. The bar is shown before measuring because GTK
    // reports 0 for a hidden widget.
    int menu_height = 0;
    if (!window_spec.menus.empty()) {
        GtkWidget* bar = GTK_WIDGET(gtk_container_get_children(GTK_CONTAINER(box))->data);
        gtk_widget_show_all(bar);
        gtk_widget_get_preferred_height(bar, nullptr, &menu_height);
    }
    gtk_window_set_default_size(GTK_WINDOW(window), window_spec.inner_size.width,
                                window_spec.inner_size.height + menu_height);
    if (window_spec.position) gtk_window_move(GTK_WINDOW(window), window_spec.position->x, window_spec.position->y);

    w.window_ = window;
    w.view_ = WEBKIT_WEB_VIEW(view);
    // The handlers keep the address of w. It stays valid when the owning pointer moves into the
    // map below, since the object itself does not move.
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &w);
    g_signal_connect(window, "configure-event", G_CALLBACK(WindowSignals::configure), &w);
    g_signal_connect(window, "window-state-event", G_CALLBACK(WindowSignals::state), &w);
    g_signal_connect(window, "destroy", G_CALLBACK(WindowSignals::destroyed), &w);
    // Ahead of GtkWindow's own handler, which runs the menu's accelerators and then hands the key to the page.
    g_signal_connect(window, "key-press-event", G_CALLBACK(WindowSignals::key_press), &w);
    g_signal_connect(view, "decide-policy", G_CALLBACK(WindowSignals::decide), &w);
    g_signal_connect(view, "load-changed", G_CALLBACK(WindowSignals::load_changed), &w);
    g_signal_connect(view, "create", G_CALLBACK(WindowSignals::create_view), &w);
    g_signal_connect(view, "close", G_CALLBACK(WindowSignals::close_from_page), &w);
    if (window_spec.file_picker) offer_file_picker(WEBKIT_WEB_VIEW(view), *window_spec.file_picker);

    // Registered before loading starts: app_window_asking looks for the requesting view among the
    // application's windows and answers "not found" for one it does not know.
    impl_->windows[window_spec.label] = std::move(owned);
    std::string address = app_page ? std::string(app_origin) + "/" + window_spec.url : window_spec.url;
    // Only a page of another site can have an empty address, as in create_view; an application
    // page always has at least its origin.
    if (!address.empty()) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address.c_str());
    // The contents are shown even when the window is to stay hidden, so a later show() needs to
    // show only the window.
    gtk_widget_show_all(box);
    if (window_spec.visible) gtk_widget_show(window);
    return std::nullopt;
}

// A window that GTK has already destroyed needs nothing more. For a live one the handlers are
// disconnected first, so that destroying it does not call back into an object being deleted; no
// destroyed event is reported in that case.
Window::~Window() {
    if (window_ && !destroyed_) {
        destroyed_ = true;
        g_signal_handlers_disconnect_by_data(window_, this);
        if (view_) g_signal_handlers_disconnect_by_data(view_, this);
        gtk_widget_destroy(window_);
    }
}

void Window::show() {
    if (window_) gtk_widget_show(window_);
}
void Window::hide() {
    if (window_) gtk_widget_hide(window_);
}
void Window::focus() {
    if (window_) gtk_window_present(GTK_WINDOW(window_));
}
void Window::unminimize() {
    if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
}
// Asks as the title bar's button would: on_delete runs and the application may refuse.
void Window::close() {
    if (window_) gtk_window_close(GTK_WINDOW(window_));
}
// Ends the window without asking, so on_delete does not run, but the destroyed event is still
// reported.
void Window::destroy() {
    if (window_) gtk_widget_destroy(window_);
}
bool Window::is_visible() const { return window_ && gtk_widget_get_visible(window_); }
// Taken from the last window-state-event, so it changes only once the window system has reported
// the new state.
bool Window::is_minimized() const { return state_flags_ & GDK_WINDOW_STATE_ICONIFIED; }
bool Window::is_maximized() const { return window_ && gtk_window_is_maximized(GTK_WINDOW(window_)); }
int Window::scale_factor() const { return window_ ? gtk_widget_get_scale_factor(window_) : 1; }

Point Window::outer_position() const {
    if (!window_) return {};
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    int s = scale_factor();
    // GTK counts in logical units. At a scale factor of 2, a window at 100, 50 is reported at 200,
    // 100.
    return {x * s, y * s};
}
Size Window::outer_size() const {
    if (!window_) return {};
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    int s = scale_factor();
    return {width * s, height * s};
}
// The view's allocated size in GTK's logical units, not multiplied by the scale factor as
// outer_size is.
Size Window::inner_size() const {
    if (!view_) return {};
    return {gtk_widget_get_allocated_width(GTK_WIDGET(view_)), gtk_widget_get_allocated_height(GTK_WIDGET(view_))};
}
void Window::set_inner_size(Size size) {
    if (!window_ || !view_) return;
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    const Size inner = inner_size();
    // The difference between window and view is what surrounds the view, such as the menu bar, and
    // is kept. With a window of 800 by 630 around a view of 800 by 600, asking for 1000 by 700
    // resizes the window to 1000 by 730. GTK accepts only positive sizes, hence the lower bound of
    // 1.
    gtk_window_resize(GTK_WINDOW(window_), std::max(1, size.width + width - inner.width),
                      std::max(1, size.height + height - inner.height));
}
std::string Window::uri() const {
    const char* shown = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return shown ? shown : "";
}
void Window::set_title(const std::string& title) {
    if (window_) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
}
// Sends the view a made-up motion event at the pointer's present place, so the page learns what
// lies under a pointer that has not moved. Does nothing while the view has no GDK window or there
// is no pointer.
void Window::recheck_pointer() {
    if (!view_) return;
    GtkWidget* view = GTK_WIDGET(view_);
    GdkWindow* surface = gtk_widget_get_window(view);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!surface || !pointer) return;
    // Only a pointer over the view itself, not over a window in front of it.
    GdkWindow* under = gdk_device_get_window_at_position(pointer, nullptr, nullptr);
    while (under && under != surface) under = gdk_window_get_parent(under);
    if (!under) return;
    double x = 0, y = 0;
    GdkModifierType held{};
    gdk_window_get_device_position_double(surface, pointer, &x, &y, &held);
    int root_x = 0, root_y = 0;
    gdk_window_get_root_coords(surface, int(x), int(y), &root_x, &root_y);
    GdkEvent* move = gdk_event_new(GDK_MOTION_NOTIFY);
    // Freeing the event releases its window, so the event needs a reference of its own.
    move->motion.window = GDK_WINDOW(g_object_ref(surface));
    move->motion.send_event = TRUE;
    move->motion.time = GDK_CURRENT_TIME;
    move->motion.x = x;
    move->motion.y = y;
    move->motion.x_root = root_x;
    move->motion.y_root = root_y;
    move->motion.state = held;
    gdk_event_set_device(move, pointer);
    gdk_event_set_source_device(move, pointer);
    // Delivered straight to the view, without passing through the event queue.
    gtk_widget_event(view, move);
    gdk_event_free(move);
}
void Window::navigate(const std::string& url) {
    if (view_) webkit_web_view_load_uri(view_, url.c_str());
}

}  // namespace desktop
