#include "shared-signin/switch.h"

#include "shared-signin/text.h"

namespace shared_signin {

bool shared_signin_enabled()
{
    auto value = env_text("KAVLO_SHARED_SIGNIN");
    return !value || trim_unicode_space(*value) != "0";
}

}
