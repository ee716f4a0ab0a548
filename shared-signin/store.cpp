#include "shared-signin/store.h"

#include "shared-signin/shared_dir.h"

namespace shared_signin {

SigninStore make_signin_store(std::string base)
{
    SigninStore store;
    store.shared_dir = shared_signin_dir();
    store.identity = signin_store_identity();
    store.client = build_signin_client();
    store.lock_timeout = kSigninLockTimeout;
    store.base = std::move(base);
    return store;
}

}
