#pragma once
// The emulators' control sockets answer each request line with one JSON object
// on one line; text that is not UTF-8 is replaced, never thrown on.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

#include "base/ctl_server.h"

namespace simemu {

// The handler for base::ctl_serve made from an emulator's answer function; its
// text stays valid until the next answer.
template <nlohmann::json (*Answer)(const std::string&)>
base::CtlAnswer json_control(const char* line, std::size_t len, void*) {
    static std::string out;
    out = Answer(std::string(line, len))
              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return {out.data(), out.size()};
}

} // namespace simemu
