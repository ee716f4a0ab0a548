#include "src/signin/maintenance.h"

namespace kavlo {

void run_maintenance_mode(const std::vector<std::string>&) { }

}
