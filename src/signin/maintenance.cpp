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

int report_status_after_writing(const MaintenanceReport& report, std::FILE* out, std::FILE* err)
{
    // A script that reads the line must not take a lost line for success (a full disk, a closed pipe).
    bool out_written = std::fputs(report.out.c_str(), out) >= 0 && std::fflush(out) == 0;
    bool err_written = std::fputs(report.err.c_str(), err) >= 0 && std::fflush(err) == 0;
    if (report.status == 0 && !(out_written && err_written))
        return kLineNotWritten;
    return report.status;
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
    int status = report_status_after_writing(report, stdout, stderr);
    fw::cleanup_before_exit();
    std::exit(status);
}

}
