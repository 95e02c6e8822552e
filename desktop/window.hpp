#pragma once
// One top-level window with its web view, found by its label.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace desktop {

class App;
struct WindowSignals;

struct Point {
    int x = 0, y = 0;
};
struct Size {
    int width = 0, height = 0;
};

struct Monitor {
    std::string name;
    Point position;  // logical pixels
    Size size;       // logical pixels
    int scale = 1;
};

struct MenuItem {
    std::string id;           // handed to the menu handler
    std::string text;         // with "_" before the mnemonic letter
    std::string accelerator;  // GTK syntax ("<Control>n"), or empty
};
struct Menu {
    std::string text;
    std::vector<MenuItem> items;
};

// A key pressed in a window, as its handler sees it before the menu's accelerators and the page do.
struct KeyPress {
    std::uint32_t letter = 0;  // the key's character in lower case ('n'), 0 for keys without one
    bool control = false;
    bool shift = false;
    bool alt = false;
};

// A kind of file that a window's file picker offers: its name as the picker shows it, and the endings of the
// files' names that belong to it (".pelbook"), whatever the case of their letters.
struct FileKind {
    std::string name;
    std::vector<std::string> endings;
};

// A picker of ours for the page's file inputs: it offers the window's kinds of file, the first chosen when it
// opens and "All files" after them, opens in a folder of the application's, and leaves no trace in the user's
// list of recently used files.
struct FilePicker {
    std::vector<FileKind> kinds;
    // Where it opens; while that folder does not exist yet, in the folder that holds it.
    std::string folder;
    // A function of the page, by name, that gives the picker's words in the page's language: an object with the
    // texts title, open, cancel and all (the name of "All files") and kinds (one name per kind, in order). Where
    // the page gives no text, the picker has the kind's own name and English words.
    std::string words_function;
    // A function of the page, by name, called with the name of a chosen file that the page could not read: a
    // named pipe, a socket, a device, a link to one of them, or a file that cannot be opened. The picker then
    // hands the page nothing (its input keeps no file): a page never waits on a file. Empty: such a choice is
    // only not handed over.
    std::string refused_function;
};

enum class PageKind {
    app,     // the application's own page: bridge, persistent profile, navigation held to its origin
    remote,  // any other page: no bridge, an ephemeral profile
};

struct WindowSpec {
    std::string label;
    std::string title;
    PageKind kind = PageKind::remote;
    // For the application's page a path below its origin ("index.html"); otherwise the full address. Empty
    // only for a window made for a page's own new-window request, which that request then loads.
    std::string url;
    Size inner_size{800, 600};  // logical pixels
    std::optional<Size> min_inner_size;
    std::optional<Point> position;  // logical pixels
    bool visible = true;
    // The application's page only: the folder of the process's one persistent web-view profile.
    std::string data_folder;
    std::vector<Menu> menus;
    // Remote pages only: asked for every navigation and new-window request of the page; the answer
    // true lets the navigation happen.
    std::function<bool(const std::string& uri, bool new_window)> allow_navigation;
    // Remote pages only: asked for each new window that the page opens and allow_navigation let through. A
    // window_spec makes it a window of the application (a remote page joining this page's profile, loaded by
    // the page's own request); nothing refuses it. Without this handler the page opens no windows.
    std::function<std::optional<WindowSpec>(const std::string& uri)> on_new_window;
    // Remote pages only: the label of an open window whose page this one joins: the same cookies and
    // storage (one ephemeral profile), the same web process. Empty: a profile of its own.
    std::string joins_profile_of;
    // Every key press in the window; true when the handler took it, so that neither the menu nor the
    // page acts on it.
    std::function<bool(const KeyPress&)> on_key_press;
    // The picker of the page's file inputs. Without one, the web view's own picker, which offers what the
    // input's MIME types allow.
    std::optional<FilePicker> file_picker;
};

enum class WindowEventKind { moved, resized, close_requested, destroyed };

struct WindowEvent {
    WindowEventKind kind;
    // close_requested only: the handler sets this to keep the window open.
    bool refuse_close = false;
};

class Window {
public:
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    ~Window();

    const std::string& label() const { return label_; }
    App& app() const { return app_; }

    void show();
    void hide();
    void focus();
    void unminimize();
    // Asks the window to close: it goes through its close request and, unless refused, its destruction.
    void close();
    // Destroys the window without a close request.
    void destroy();

    bool is_visible() const;
    bool is_minimized() const;
    bool is_maximized() const;
    int scale_factor() const;
    // Physical pixels (logical times the scale factor).
    Point outer_position() const;
    Size outer_size() const;
    Size inner_size() const;  // logical pixels of the web view

    // Resizes the window so that its web view gets this size (logical pixels); the menu bar keeps its own.
    void set_inner_size(Size size);

    void set_title(const std::string& title);
    // Has the web view look again at what lies under a pointer resting on it, as a move of the mouse would: the
    // engine settles its tooltip and hover only on a move, so what the page put under a still pointer (a dialog
    // opened by a press) would otherwise keep the tooltip of what was there before. Nothing when the pointer is
    // elsewhere.
    void recheck_pointer();
    void navigate(const std::string& url);
    // The address the web view shows now; empty before it has one.
    std::string uri() const;
    bool has_bridge() const { return bridge_; }
    // How many pages have loaded in the view so far: a page that asked is still there while this is unchanged.
    unsigned pages_loaded() const { return pages_loaded_; }

    GtkWidget* gtk_window() const { return window_; }
    WebKitWebView* web_view() const { return view_; }

private:
    friend class App;
    friend struct WindowSignals;
    Window(App& app, std::string label, bool bridge) : app_(app), label_(std::move(label)), bridge_(bridge) {}

    App& app_;
    std::string label_;
    bool bridge_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    unsigned state_flags_ = 0;  // the last GdkWindowState seen
    Point last_position_{};
    Size last_size_{};
    bool destroyed_ = false;
    unsigned pages_loaded_ = 0;
    std::function<bool(const std::string&, bool)> allow_navigation_;
    std::function<bool(const KeyPress&)> on_key_press_;
    std::function<std::optional<WindowSpec>(const std::string&)> on_new_window_;
};

}  // namespace desktop
