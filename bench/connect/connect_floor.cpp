// The yardstick of the Connect benchmark: the least a GTK + WebKitGTK program does to show a device's start page
// through the local proxy. It starts the proxy for the device and signs in through it (untimed), then makes one
// window with a web view, loads the proxy's entry address in it and reports, as one line of JSON, the
// milliseconds from the window's making to the start page's load: a fresh web process and network process,
// the entry redirect and the page, as a minimal program's first window pays them.
//   connect_floor <host> <port> <key fingerprint> <user> <password>
#include <webkit2/webkit2.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <variant>

#include "proxy/session.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
    Clock::time_point made;
    GMainLoop* loop;
};

// The entry address answers with a redirect to the start page; the load that finishes on the device's title
// is the start page's.
void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    const char* title = webkit_web_view_get_title(view);
    if (!title || std::strcmp(title, "Kelvra OS") != 0) return;
    auto* run = static_cast<Run*>(data);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - run->made).count();
    std::printf("{\"window\":%.1f}\n", ms);
    std::fflush(stdout);
    g_main_loop_quit(run->loop);
}

gboolean give_up(gpointer) {
    std::fprintf(stderr, "connect_floor: the start page did not load within 60 s\n");
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: connect_floor <host> <port> <key fingerprint> <user> <password>\n");
        return 2;
    }
    gtk_init(nullptr, nullptr);

    boost::asio::io_context io{1};
    auto work = boost::asio::make_work_guard(io);
    std::thread worker([&] { io.run(); });

    pellora::proxy::RouterTarget target;
    target.host = argv[1];
    target.port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    target.authority = target.host + (target.port == 443 ? "" : ":" + std::to_string(target.port));
    target.expected_key = argv[3];
    target.credentials = pellora::proxy::Login{argv[4], pellora::cred::Secret(argv[5])};
    target.label = "floor";
    auto started = pellora::proxy::start_local_proxy(io.get_executor(), std::move(target));
    if (auto* failure = std::get_if<std::string>(&started)) {
        std::fprintf(stderr, "connect_floor: the proxy did not start: %s\n", failure->c_str());
        return 1;
    }
    auto& handle = std::get<pellora::proxy::ProxyHandle>(started);
    if (!std::holds_alternative<pellora::proxy::SignedIn>(pellora::proxy::sign_in_blocking(handle.gate, false))) {
        std::fprintf(stderr, "connect_floor: the sign-in through the proxy failed\n");
        return 1;
    }

    Run run{Clock::now(), g_main_loop_new(nullptr, FALSE)};
    GtkWidget* view = webkit_web_view_new();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), &run);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), handle.entry_address().c_str());
    gtk_widget_show_all(window);
    g_timeout_add_seconds(60, give_up, nullptr);
    g_main_loop_run(run.loop);

    gtk_widget_destroy(window);
    work.reset();
    io.stop();
    worker.join();
    return 0;
}
