#include "src/main/update_install.h"

#include "framework/app.h"
#include "shared-signin/text.h"
#include "src/main/process.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <sys/stat.h>

namespace kavlo {
namespace {

void exit_after_installer(fw::App* app)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    if (!app->request_exit(0)) {
        // The main loop is gone, so nobody else will end the process.
        fw::cleanup_before_exit();
        std::_Exit(0);
    }
}

std::string lower_file_name(const std::filesystem::path& path)
{
    return shared_signin::ascii_lower(shared_signin::to_valid_utf8(path.filename().native()));
}

}

std::vector<std::string> installer_command(const std::filesystem::path& installer)
{
    std::string name = lower_file_name(installer);
    if (name.ends_with(".exe") || name.ends_with(".msi"))
        return { installer.native(), "/S", "/UPDATE", "/R" };
    if (name.ends_with(".appimage"))
        return { installer.native() };
    return { "xdg-open", installer.native() };
}

fw::Answer start_update_installer(GuardedSlot& slot, const std::function<void()>& started)
{
    DownloadSlot download = slot.snapshot();
    if (!download.path)
        return std::unexpected(std::string("no download in progress"));
    const std::filesystem::path& path = *download.path;

    switch (check_download(download)) {
    case DownloadCheck::Incomplete:
        return std::unexpected(std::string("incomplete download"));
    case DownloadCheck::SizeMismatch:
        return std::unexpected(std::string("size mismatch"));
    case DownloadCheck::Whole:
        break;
    }

    auto argv = installer_command(path);
    // An AppImage is the one kind that arrives without execute bits and runs as itself.
    if (lower_file_name(path).ends_with(".appimage"))
        (void)::chmod(path.c_str(), 0755);

    process::Options options;
    options.out = process::Stream::Null;
    options.err = process::Stream::Null;
    auto child = process::start_detached(argv, options);
    if (!child)
        return std::unexpected("Failed to start installer: " + child.error());
    started();
    return shared_signin::to_valid_utf8(path.native());
}

void exit_after_installer_soon(fw::App& app)
{
    try {
        std::thread(exit_after_installer, &app).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

}
