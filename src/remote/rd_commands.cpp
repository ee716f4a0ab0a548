#include "src/main/commands.h"
#include "src/remote/rd_actions.h"

namespace kavlo {

fw::Answer kavlo_rd_info(fw::Invoke&) { return remote::rd_info(remote::build_rd_setting()); }
fw::Answer kavlo_rd_new_password(fw::Invoke&) { return remote::rd_new_password(remote::build_rd_setting()); }

fw::Answer kavlo_rd_set_password(fw::Invoke& call)
{
    auto password = fw::arg_string(call, "password");
    if (!password)
        return std::unexpected(password.error());
    return remote::rd_set_password(remote::build_rd_setting(), *password);
}

fw::Answer kavlo_rd_start(fw::Invoke&) { return remote::rd_start(remote::build_rd_setting()); }

}
