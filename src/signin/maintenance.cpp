#include "src/signin/maintenance.h"

#include "framework/app.h"
#include "shared-signin/signout.h"
#include "src/main/panel.h"
#include "src/signin/signin_failure.h"
#include "src/signin/workers.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace kavlo {
namespace {

bool has_argument(const std::vector<std::string>& args, std::string_view flag)
{
    return std::ranges::find(args, flag) != args.end();
}

}

std::optional<MaintenanceMode> maintenance_mode(const std::vector<std::string>& args)
{
    if (has_argument(args, "--kavlo-signin-state"))
        return MaintenanceMode::State;
    if (has_argument(args, "--kavlo-signout"))
        return MaintenanceMode::SignOut;
    return std::nullopt;
}

MaintenanceReport run_maintenance(MaintenanceMode mode, const shared_signin::SigninStore& store)
{
    if (mode == MaintenanceMode::State) {
        bool signed_in = shared_record_present(store.identity);
        return { 0, signed_in ? "shared sign-in: signed in\n" : "shared sign-in: signed out\n", {} };
    }
    auto signed_out = shared_signin::sign_out_shared(store);
    if (!signed_out) {
        std::string code(signin_failure_text(signin_failure_from(signed_out.error())));
        return { 2, {}, "shared sign-in: sign-out failed (" + code + ")\n" };
    }
    return { 0,
        signed_out->had_record ? "shared sign-in: signed out (record removed)\n" : "shared sign-in: signed out (no record)\n",
        {} };
}

void run_maintenance_mode(const std::vector<std::string>& args)
{
    auto mode = maintenance_mode(args);
    if (!mode)
        return;
    MaintenanceReport report;
    {
        // The store (and its HTTP client) is released before the process ends.
        auto store = shared_signin::make_signin_store(std::string(kPanelBase));
        report = run_maintenance(*mode, store);
    }
    std::fputs(report.out.c_str(), stdout);
    std::fputs(report.err.c_str(), stderr);
    fw::cleanup_before_exit();
    std::exit(report.status);
}

}
