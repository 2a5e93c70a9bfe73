#pragma once
// The listening end of an emulator's control socket: a non-blocking Unix
// stream socket at path (an old socket file there is replaced). The
// descriptor, or -1 with errno set.
#include <string>

namespace simctl {

int listen_unix(const std::string& path);

} // namespace simctl
