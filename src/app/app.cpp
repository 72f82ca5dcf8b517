#include "app/app.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "app/commands.hpp"
#include "app/context.hpp"
#include "app/lifecycle.hpp"
#include "app/startup.hpp"
#include "shell/plugins.hpp"
#include "util/log.hpp"

namespace app_lib {
namespace {

constexpr std::size_t CONTEXT_STACK = 8 * 1024 * 1024;

struct ContextJob {
    qv::expected<qv::shell::Context, std::string> result = qv::unexpected(std::string("not built"));
};

void* build_context(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->result = generate_context();
    } catch (const std::exception& e) {
        job->result = qv::unexpected(std::string(e.what()));
    }
    return nullptr;
}

// Builds the context on its own thread with an 8 MiB stack and waits for it.
qv::shell::Context context_on_big_stack() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, CONTEXT_STACK);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, build_context, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        std::exit(101);
    }
    pthread_join(thread, nullptr);
    if (!job.result) {
        std::fprintf(stderr, "The generated context failed during creation: %s\n",
                     job.result.error().c_str());
        std::exit(101);
    }
    return std::move(*job.result);
}

}  // namespace

int run(std::vector<std::string> args) {
    // The global maximum log level is info (fixed by the logger).
    auto table = build_command_table();

    qv::shell::Builder builder;
    builder.args(std::move(args))
        .plugin(qv::shell::plugins::single_instance(on_second_instance))
        .plugin(qv::shell::plugins::notifications())
        .plugin(qv::shell::plugins::store())
        .plugin(qv::shell::plugins::dialog())
        .plugin(qv::shell::plugins::process());
    register_state(builder);
    builder.setup(setup_hook)
        .on_window_event(on_window_event)
        .invoke_handler([table](qv::shell::App& app, qv::shell::Call& call) {
            return qv::shell::dispatch(*table, app, call);
        });

    qv::shell::Context context = context_on_big_stack();
    auto app = builder.build(std::move(context));
    if (!app) {
        qv::log::error("app_lib", "error while building the application: {}", app.error());
        std::fprintf(stderr, "error while building the application: %s\n", app.error().c_str());
        return 101;
    }
    const int code = (*app)->run([](qv::shell::App& a, qv::shell::RunEvent& e) { on_run_event(a, e); });
    // A command that outlived the exit's wait (a summary job, say) still refers to the app and its
    // state: the process ends here rather than tear them down under it. The cleanup has run and
    // every file is written by rename, so nothing is left half done on disk.
    if ((*app)->tasks_running() > 0) {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}

}  // namespace app_lib
