// Virtual unit: absolute paths of the board live under the sandbox's root/.
#include "platform/paths.h"
#include "platform/sim/sandbox.h"

#include <cstdio>

namespace platform {

const char* path_resolve(const char* path, char* out, std::size_t size) {
    if (path == nullptr || out == nullptr)
        return nullptr;
    int n = path[0] == '/' ? std::snprintf(out, size, "%s/root%s", sim::sandbox_dir(), path)
                           : std::snprintf(out, size, "%s", path);
    if (n < 0 || static_cast<std::size_t>(n) >= size)
        return nullptr;
    return out;
}

} // namespace platform
