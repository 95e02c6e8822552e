/*
 * Registers the start's handlers with the framework's builder, builds the application and runs its
 * event loop. Shared state goes in before the handlers, and the context is made just before the
 * build that consumes it. A failed build is shown to the person and returns; a failed context ends
 * the process instead.
 */
#include "start/desktop_start.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "config/app_context.hpp"
#include "config/identity.hpp"

namespace pellora::start {

namespace {

// Lives on the starting thread's stack, which holds because that thread joins before it returns.
// An empty context after the join means failure.
struct ContextJob {
    std::optional<desktop::Context> context;
};

void* build_context_on_thread(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    // An exception leaving a thread's start function would terminate the process, so a failure
    // travels back as an empty context.
    try {
        job->context = config::build_app_context(config::embedded_page_assets());
    } catch (const std::exception&) { job->context.reset(); }
    return nullptr;
}

// The context is built on a thread with a large stack, joined at once.
desktop::Context build_context_with_big_stack() {
    ContextJob job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8u << 20);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, build_context_on_thread, &job) != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::abort();
    }
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fputs("the generated application context failed during its creation\n", stderr);
        desktop::end_process(101);
    }
    return std::move(*job.context);
}

}  // namespace

void run_desktop(DesktopStart start) {
    desktop::Builder builder;
    if (start.manage_state) start.manage_state(builder);
    builder.on_command(std::move(start.dispatch))
        .setup([launcher = start.launcher](desktop::App& app) { return windows::setup_launcher_window(app, launcher); })
        .on_menu_event(std::move(start.on_menu_event))
        .on_window_event(std::move(start.on_window_event))
        .on_terminate(std::move(start.on_terminate))
        .after_large_answer(std::move(start.after_large_answer));

    desktop::Context context = build_context_with_big_stack();
    std::string error;
    std::unique_ptr<desktop::App> app = builder.build(std::move(context), error);
    if (!app) {
        windows::fatal_message_box(std::string(config::product_name) + " could not start: " + error);
        return;
    }
    // The last point at which the application can be prepared before events arrive.
    if (start.on_built) start.on_built(*app);
    app->run(std::move(start.on_run_event));
}

}  // namespace pellora::start
