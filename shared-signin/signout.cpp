#include "shared-signin/signout.h"

#include "shared-signin/device_lock.h"
#include "shared-signin/stamp.h"

#include <limits>

namespace shared_signin {

std::expected<SignedOut, SignOutFailure> sign_out_shared(SigninStore const& store)
{
    auto lock = acquire_device_lock(store.shared_dir, store.lock_timeout);
    if (!lock)
        return std::unexpected(SignOutFailure::Busy);

    auto record = load_shared_record(store.identity);
    if (!record)
        return std::unexpected(SignOutFailure::NoVault);
    if (*record)
        send_logout_everywhere(store.client, store.base, (*record)->refresh_token);

    // Another application may have found our lock stale meanwhile and changed the record since.
    if (!lock->still_owned())
        return std::unexpected(SignOutFailure::Busy);
    // Also when no valid record was found, so that an unreadable secret goes too.
    if (!delete_shared_record(store.identity))
        return std::unexpected(SignOutFailure::NoVault);

    std::uint64_t now = now_ms();
    auto now_signed = now > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
        ? std::numeric_limits<std::int64_t>::max()
        : static_cast<std::int64_t>(now);
    std::int64_t stamp = next_signed_out_at(now_signed, read_signed_out_at(store.shared_dir));
    // Without the stamp no running application notices the sign-out: that is a failure, not success.
    if (!write_signed_out_at(store.shared_dir, stamp))
        return std::unexpected(SignOutFailure::NoStamp);
    return SignedOut { record->has_value() };
}

}
