#include "src/signin/signin_log.h"

#include <cstdio>
#include <string>

namespace kavlo {

void signin_log(std::string_view text)
{
    std::string line = "[kavlo-signin] ";
    line.append(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}
