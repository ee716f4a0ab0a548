// Preloaded into a test's child process: flock() fails as on a file system without advisory locks,
// with the error number given in KAVLO_TEST_FLOCK_ERRNO (ENOLCK when unset).
#include <cerrno>
#include <cstdlib>

extern "C" int flock(int, int)
{
    const char* wanted = std::getenv("KAVLO_TEST_FLOCK_ERRNO");
    errno = wanted ? std::atoi(wanted) : ENOLCK;
    return -1;
}
