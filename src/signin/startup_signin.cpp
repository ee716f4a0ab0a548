#include "src/signin/startup_signin.h"

#include "shared-signin/device_lock.h"
#include "shared-signin/record.h"
#include "shared-signin/stamp.h"
#include "shared-signin/switch.h"
#include "shared-signin/url.h"
#include "src/main/panel.h"
#include "src/signin/last_seen_stamp.h"
#include "src/signin/signin_log.h"

#include <expected>

namespace kavlo {
namespace {

using shared_signin::NetFailure;
using shared_signin::SigninStore;

// A refusal means the session is dead everywhere: the record goes (a failed deletion changes nothing
// for this start), unless the lock was taken from us meanwhile.
StartOutcome on_server_failure(const SigninStore& store, const shared_signin::DeviceLock& lock, NetFailure failure)
{
    if (failure != NetFailure::Refused)
        return StartOutcome::Offline;
    if (!lock.still_owned())
        return StartOutcome::Busy;
    (void)shared_signin::delete_shared_record(store.identity);
    return StartOutcome::Refused;
}

// The lock is held for the whole function and released before the caller logs.
std::expected<std::string, StartOutcome> handoff_address(const SigninStore& store, std::string_view panel_url)
{
    auto lock = shared_signin::acquire_device_lock(store.shared_dir, store.lock_timeout);
    if (!lock)
        return std::unexpected(StartOutcome::Busy);

    auto loaded = shared_signin::load_shared_record(store.identity);
    if (!loaded)
        return std::unexpected(StartOutcome::NoVault);
    if (!*loaded)
        return std::unexpected(StartOutcome::NoRecord);
    const shared_signin::SharedRecord& record = **loaded;

    auto tokens = shared_signin::refresh_session_tokens(store.client, store.base, record.refresh_token);
    if (!tokens)
        return std::unexpected(on_server_failure(store, *lock, tokens.error()));

    // The old refresh token is spent now: store the new one before anything else can fail.
    auto rotated = shared_signin::new_shared_record(record.user_id, tokens->refresh_token);
    if (!rotated)
        return std::unexpected(StartOutcome::NoVault);
    // Taken for stale meanwhile: whoever holds the lock now may have signed the user out.
    if (!lock->still_owned())
        return std::unexpected(StartOutcome::Busy);
    if (!shared_signin::store_shared_record(store.identity, shared_signin::shared_record_to_json(*rotated)))
        return std::unexpected(StartOutcome::NoVault);

    auto ticket = shared_signin::request_panel_ticket(store.client, store.base, tokens->access_token);
    if (!ticket)
        return std::unexpected(on_server_failure(store, *lock, ticket.error()));
    return shared_signin::session_url(store.base, *ticket, shared_signin::normalize_next_path(panel_url));
}

}

std::string_view start_outcome_text(StartOutcome outcome)
{
    switch (outcome) {
    case StartOutcome::NoRecord:
        return "no-record";
    case StartOutcome::Refused:
        return "refused";
    case StartOutcome::Offline:
        return "offline";
    case StartOutcome::Busy:
        return "busy";
    case StartOutcome::NoVault:
        return "no-vault";
    }
    return "no-vault";
}

std::string run_startup_signin(const SigninStore& store, std::string_view panel_url)
{
    // Before the lock is tried: the watcher must start from this stamp whatever happens below.
    LAST_SEEN_STAMP.exchange(shared_signin::read_signed_out_at(store.shared_dir));

    auto address = handoff_address(store, panel_url);
    if (!address) {
        signin_log("start: own sign-in (" + std::string(start_outcome_text(address.error())) + ")");
        return std::string(panel_url);
    }
    signin_log("start: shared session \u2192 ticket hand-off");
    return std::move(*address);
}

std::string startup_signin(std::string_view panel_url)
{
    if (!shared_signin::shared_signin_enabled()) {
        signin_log("start: off");
        return std::string(panel_url);
    }
    return run_startup_signin(shared_signin::make_signin_store(std::string(kPanelBase)), panel_url);
}

}
