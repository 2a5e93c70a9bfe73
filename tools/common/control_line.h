// The control API's client side shared by txctl and txweb: where the socket
// is and how a request line is written (docs/control-api.md).
#pragma once

#include <string>
#include <vector>

namespace txapi {

// The board's socket, and the same path under a virtual unit's directory.
constexpr const char* kBoardSocket = "/var/run/txctrl.sock";
constexpr const char* kUnitSocket = "/root/var/run/txctrl.sock";

// DIR/root/var/run/txctrl.sock for a virtual unit's directory DIR.
std::string socket_for_dir(const std::string& dir);

// A JSON string literal of s (quotes, backslashes and control characters
// escaped).
std::string quote(const std::string& s);

// {"v":1,"req":VERB,"args":[...]} without the line end.
std::string request_line(const std::string& verb, const std::vector<std::string>& args);

} // namespace txapi
