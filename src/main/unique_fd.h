#pragma once
#include "shared-signin/unique_fd.h"

namespace kavlo {
using UniqueFd = shared_signin::UniqueFd;
}
