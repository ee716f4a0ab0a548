#pragma once
// The per-user directory the maker's desktop applications share for the device lock and the
// sign-out stamp.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "shared-signin/unique_fd.h"

namespace shared_signin {

// KAVLO_SIGNIN_DIR when set and not empty, else <XDG_RUNTIME_DIR or TMPDIR or /tmp>/kavlo-signin-XXXXXXXX,
// named after a hash of HOME. The directory need not exist.
[[nodiscard]] std::filesystem::path shared_signin_dir();

// The system's description of errno, in the form "text (os error N)".
[[nodiscard]] std::string os_error_text(int error);

// Writes all of data, through short writes and interruptions; the error is os_error_text's.
[[nodiscard]] std::expected<void, std::string> write_all(int fd, std::string_view data);

// Opens the directory, not through a link, and refuses one that belongs to another user: what the lock
// would not use is not read either.
[[nodiscard]] std::expected<UniqueFd, std::string> open_existing_shared_dir(std::filesystem::path const& dir);

// Creates the directory and its parents (mode 0777 before the umask) and opens it; refuses a directory
// that belongs to another user, so that nothing is ever written into it.
[[nodiscard]] std::expected<UniqueFd, std::string> open_own_shared_dir(std::filesystem::path const& dir);

}
