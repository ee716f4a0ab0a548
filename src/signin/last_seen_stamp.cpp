#include "src/signin/last_seen_stamp.h"

namespace kavlo {

std::atomic<std::int64_t> LAST_SEEN_STAMP { 0 };

}
