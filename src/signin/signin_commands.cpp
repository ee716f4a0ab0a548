// The panel page's shared sign-in commands. The dispatcher runs all of them on the blocking pool, so
// their bodies call the blocking workers directly; kavlo_signin_state too, since a keyring read may
// wait on the Secret Service (and on an unlock prompt) and the window must keep answering meanwhile.
#include "framework/app.h"
#include "shared-signin/keyring.h"
#include "shared-signin/shared_dir.h"
#include "shared-signin/switch.h"
#include "shared-signin/stamp.h"
#include "shared-signin/url.h"
#include "src/main/commands.h"
#include "src/main/own_page.h"
#include "src/main/panel.h"
#include "src/signin/last_seen_stamp.h"
#include "src/signin/signin_log.h"
#include "src/signin/workers.h"

namespace kavlo {
namespace {

std::unexpected<std::string> not_own_page() { return std::unexpected(std::string("no")); }

std::unexpected<std::string> failure_answer(SigninFailure failure)
{
    return std::unexpected(std::string(signin_failure_text(failure)));
}

shared_signin::SigninStore panel_store() { return shared_signin::make_signin_store(std::string(kPanelBase)); }

// The argument comes first: a missing one is the argument error, whichever page calls.
fw::Answer store_from_text(fw::Invoke& call, const char* key,
    std::expected<void, SigninFailure> (*worker)(const shared_signin::SigninStore&, std::string_view))
{
    auto text = fw::arg_string(call, key);
    if (!text)
        return std::unexpected(text.error());
    if (!is_own_page(call))
        return not_own_page();
    if (!shared_signin::shared_signin_enabled())
        return false;
    if (auto stored = worker(panel_store(), *text); !stored)
        return failure_answer(stored.error());
    return true;
}

std::expected<bool, std::string> forget_shared()
{
    if (!shared_signin::shared_signin_enabled())
        return false;
    auto removed = forget_shared_record(panel_store());
    if (!removed)
        return failure_answer(removed.error());
    return *removed;
}

}

fw::Answer kavlo_signin_state(fw::Invoke& call)
{
    if (!is_own_page(call))
        return not_own_page();
    bool signed_in = shared_signin::shared_signin_enabled() && shared_record_present(shared_signin::signin_store_identity());
    return fw::Json { { "signed_in", signed_in } };
}

fw::Answer kavlo_signin_mint(fw::Invoke& call) { return store_from_text(call, "access", mint_shared_record); }

fw::Answer kavlo_signin_share(fw::Invoke& call) { return store_from_text(call, "ticket", adopt_shared_record); }

fw::Answer kavlo_signin_forget(fw::Invoke&)
{
    auto removed = forget_shared();
    if (!removed)
        return std::unexpected(removed.error());
    return *removed;
}

fw::Answer kavlo_signin_forget_here(fw::Invoke& call)
{
    if (!is_own_page(call))
        return not_own_page();
    auto removed = forget_shared();
    if (!removed)
        return std::unexpected(removed.error());
    // Our own sign-out stamp is not news for this process's watcher.
    LAST_SEEN_STAMP.exchange(shared_signin::read_signed_out_at(shared_signin::shared_signin_dir()));
    signin_log("forget: this app clears its cookies now");
    // The built-in panel page, not an override the process may have started with.
    auto panel = shared_signin::parse_url(kDefaultPanelUrl);
    (void)call.app->clear_website_data(call.window_label, panel ? std::optional(panel->href) : std::nullopt);
    return *removed;
}

}
