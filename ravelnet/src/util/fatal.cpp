#include <cstdio>
#include <cstdlib>

#include "ravelnet/result.hpp"

namespace ravelnet {

void fatal(const char* message) noexcept {
    std::fprintf(stderr, "fatal: %s\n", message);
    std::fflush(stderr);
    std::abort();
}

}  // namespace ravelnet
