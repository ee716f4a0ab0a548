#include "src/signin/signin_failure.h"

namespace kavlo {

std::string_view signin_failure_text(SigninFailure failure)
{
    switch (failure) {
    case SigninFailure::Busy:
        return "busy";
    case SigninFailure::Refused:
        return "refused";
    case SigninFailure::NoVault:
        return "no-vault";
    case SigninFailure::BadToken:
        return "bad-token";
    case SigninFailure::BadTicket:
        return "bad-ticket";
    case SigninFailure::Unavailable:
        return "unavailable";
    case SigninFailure::BadReply:
        return "bad-reply";
    case SigninFailure::NoStamp:
        return "no-stamp";
    }
    return "no-vault";
}

SigninFailure signin_failure_from(shared_signin::NetFailure failure)
{
    switch (failure) {
    case shared_signin::NetFailure::Refused:
        return SigninFailure::Refused;
    case shared_signin::NetFailure::Unavailable:
        return SigninFailure::Unavailable;
    case shared_signin::NetFailure::BadReply:
        return SigninFailure::BadReply;
    }
    return SigninFailure::Unavailable;
}

SigninFailure signin_failure_from(shared_signin::SignOutFailure failure)
{
    switch (failure) {
    case shared_signin::SignOutFailure::Busy:
        return SigninFailure::Busy;
    case shared_signin::SignOutFailure::NoVault:
        return SigninFailure::NoVault;
    case shared_signin::SignOutFailure::NoStamp:
        return SigninFailure::NoStamp;
    }
    return SigninFailure::NoVault;
}

}
