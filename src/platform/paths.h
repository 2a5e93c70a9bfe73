#pragma once
#include <cstddef>

namespace platform {

// Maximum length of a resolved path, terminator included.
constexpr std::size_t kPathMax = 256;

// Where an absolute system path ("/var/msgqueue", "/tmp/...", "/dev/mtd4") lives
// in this build: on the board the path itself, in the virtual unit the same path
// under the sandbox's root/. Relative paths are returned unchanged. Writes the
// result into out (size bytes) and returns out, or nullptr when it does not fit.
const char* path_resolve(const char* path, char* out, std::size_t size);

} // namespace platform
