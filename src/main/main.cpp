// Process entry: the context on its own 8 MiB thread, maintenance flags, environment defaults,
// the panel URL, the title, then the application's main loop.
#include "framework/app.h"
#include "manifest/context.h"
#include "src/main/dispatch.h"
#include "src/main/setup.h"
#include "src/main/startup.h"
#include "src/main/title.h"
#include "src/signin/maintenance.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <malloc.h>
#include <pthread.h>

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
    fw::EmbeddedAssets assets;
    std::optional<fw::Context> context;
};

void* context_thread_body(void* data)
{
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = kavlo::build_context(std::move(job->assets));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "context build: %s\n", error.what());
    }
    return nullptr;
}

fw::Context build_context_on_big_stack()
{
    ContextJob job { kavlo::make_embedded_assets(), std::nullopt };
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, context_thread_body, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        std::abort();
    }
    pthread_setname_np(thread, "context-build");
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "the generated context failed during its creation\n");
        std::exit(101);
    }
    return std::move(*job.context);
}

}

int main(int argc, char** argv)
{
    // Large buffers (a download chunk's call body, its decoded pieces) are mapped and unmapped each
    // time. Left to adapt, the allocator keeps them in its arenas after the first free, and the shell
    // stayed about 100 MiB larger after one big add-on download.
    ::mallopt(M_MMAP_THRESHOLD, 128 << 10);
    fw::Context context = build_context_on_big_stack();

    std::vector<std::string> args(argv, argv + argc);
    kavlo::run_maintenance_mode(args);

    kavlo::apply_environment_defaults();
    std::string panel_url = kavlo::choose_panel_url(args);
    args.clear();
    std::string title = kavlo::ui_title_for_locale();

    auto app = fw::build_app(std::move(context),
        [title = std::move(title), panel_url](fw::App& running) mutable { return kavlo::setup(running, std::move(title), panel_url); },
        kavlo::invoke_handler);
    if (!app) {
        // No display, a missing page-channel module: faults of the surroundings, not of the program,
        // so a plain failure status rather than an abort and its core dump.
        std::fprintf(stderr, "error while running kavlo desktop shell: %s\n", app.error().c_str());
        std::exit(1);
    }
    fw::run(std::move(*app));
}
