#include "src/signin/watcher.h"

namespace kavlo {

void start_signout_watcher(fw::App&, std::string_view, std::string_view) { }

}
