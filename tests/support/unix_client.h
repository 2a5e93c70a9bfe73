#pragma once
// The client end of a Unix stream socket (a control socket, the board socket),
// as the tests open it.
#include <string>

#include "platform/fd.h"

namespace txtest {

// A connection to the socket at path; an empty Fd when there is none. With
// recv_timeout_s > 0 no read waits longer; with nonblocking the socket is
// non-blocking (the connection may then still wait in the server's backlog,
// and a connect to a full backlog fails).
platform::Fd unix_connect(const std::string& path, int recv_timeout_s = 0,
                          bool nonblocking = false);

} // namespace txtest
