#include "src/signin/workers.h"

#include "shared-signin/device_lock.h"
#include "shared-signin/record.h"
#include "shared-signin/signout.h"
#include "shared-signin/text.h"
#include "src/signin/signin_log.h"

#include <string>

namespace kavlo {
namespace {

using shared_signin::SigninStore;

std::expected<void, SigninFailure> store_session_of_ticket(
    const SigninStore& store, const shared_signin::DeviceLock& lock, std::string_view ticket)
{
    auto session = shared_signin::exchange_ticket_for_session(store.client, store.base, ticket);
    if (!session)
        return std::unexpected(signin_failure_from(session.error()));
    auto record = shared_signin::new_shared_record(session->user_id, session->refresh_token);
    if (!record)
        return std::unexpected(SigninFailure::NoVault);
    // Another application may have taken our lock for stale meanwhile, and signed the user out.
    if (!lock.still_owned())
        return std::unexpected(SigninFailure::Busy);
    if (!shared_signin::store_shared_record(store.identity, shared_signin::shared_record_to_json(*record)))
        return std::unexpected(SigninFailure::NoVault);
    return {};
}

// The lock is held only inside these two; it is released before the caller logs.
std::expected<void, SigninFailure> mint_under_lock(const SigninStore& store, std::string_view access_token)
{
    auto lock = shared_signin::acquire_device_lock(store.shared_dir, store.lock_timeout);
    if (!lock)
        return std::unexpected(SigninFailure::Busy);
    auto ticket = shared_signin::request_panel_ticket(store.client, store.base, access_token);
    if (!ticket)
        return std::unexpected(signin_failure_from(ticket.error()));
    return store_session_of_ticket(store, *lock, *ticket);
}

std::expected<void, SigninFailure> adopt_under_lock(const SigninStore& store, std::string_view ticket)
{
    auto lock = shared_signin::acquire_device_lock(store.shared_dir, store.lock_timeout);
    if (!lock)
        return std::unexpected(SigninFailure::Busy);
    return store_session_of_ticket(store, *lock, ticket);
}

void log_outcome(std::string_view who, const std::expected<void, SigninFailure>& outcome)
{
    std::string line(who);
    line += outcome ? std::string_view(": shared record written") : std::string_view(": ");
    if (!outcome)
        line += signin_failure_text(outcome.error());
    signin_log(line);
}

}

std::expected<void, SigninFailure> mint_shared_record(const SigninStore& store, std::string_view access_token)
{
    // A blank token is refused before the lock is even tried.
    std::expected<void, SigninFailure> outcome = std::unexpected(SigninFailure::BadToken);
    if (!shared_signin::trim_unicode_space(access_token).empty())
        outcome = mint_under_lock(store, access_token);
    log_outcome("mint", outcome);
    return outcome;
}

std::expected<void, SigninFailure> adopt_shared_record(const SigninStore& store, std::string_view ticket)
{
    std::expected<void, SigninFailure> outcome = std::unexpected(SigninFailure::BadTicket);
    if (!shared_signin::trim_unicode_space(ticket).empty())
        outcome = adopt_under_lock(store, ticket);
    log_outcome("adopt", outcome);
    return outcome;
}

std::expected<bool, SigninFailure> forget_shared_record(const SigninStore& store)
{
    auto signed_out = shared_signin::sign_out_shared(store);
    if (!signed_out) {
        auto failure = signin_failure_from(signed_out.error());
        signin_log("forget: " + std::string(signin_failure_text(failure)));
        return std::unexpected(failure);
    }
    signin_log(signed_out->had_record ? "forget: record removed" : "forget: no record");
    return signed_out->had_record;
}

bool shared_record_present(const shared_signin::StoreIdentity& entry)
{
    auto loaded = shared_signin::load_shared_record(entry);
    return loaded && loaded->has_value();
}

}
