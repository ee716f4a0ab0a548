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

constexpr std::chrono::milliseconds kExitDelay(900);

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

    auto file = open_whole_download(download);
    if (!file)
        return std::unexpected(std::string(
            file.error() == DownloadCheck::SizeMismatch ? "size mismatch" : "incomplete download"));

    auto argv = installer_command(path);
    // An AppImage is the one kind that arrives without execute bits and runs as itself.
    if (lower_file_name(path).ends_with(".appimage"))
        (void)::fchmod(file->get(), 0755);
    file->reset();

    process::Options options;
    options.out = process::Stream::Null;
    options.err = process::Stream::Null;
    // It outlives the shell, so it must not go with the shell's terminal or process group either.
    options.new_session = true;
    auto child = process::start_detached(argv, options);
    if (!child)
        return std::unexpected("Failed to start installer: " + child.error());
    // The installer runs from this file now: no chunk may change it, no begin remove it.
    {
        auto locked = slot.lock();
        if (locked->path == download.path)
            locked->handed_over = true;
    }
    started();
    return shared_signin::to_valid_utf8(path.native());
}

void exit_after_installer(const std::function<bool()>& request_exit, std::chrono::milliseconds delay)
{
    std::this_thread::sleep_for(delay);
    if (!request_exit()) {
        // The main loop is gone, so nobody else will end the process.
        fw::cleanup_before_exit();
        std::_Exit(0);
    }
}

void exit_after_installer_soon(fw::App& app)
{
    try {
        std::thread([&app] { exit_after_installer([&app] { return app.request_exit(0).has_value(); }, kExitDelay); })
            .detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

}
