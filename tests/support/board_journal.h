#pragma once
// The unit's event journal as board.sock's `events` gives it, page after page.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "support/txsim_harness.h"

namespace txtest {

// Every event the unit holds after since (all runs it keeps), oldest first, as
// one JSON array; what a page could not be read for ends the array there.
inline nlohmann::json board_events(const std::string& board_sock, std::uint32_t since = 0) {
    using nlohmann::json;
    json all = json::array();
    // 8 events a page: far more pages than the ring's 512 events fill.
    for (int page = 0; page < 200; ++page) {
        const json a = json::parse(sock_request(board_sock, "events " + std::to_string(since)),
                                   nullptr, false);
        if (!a.is_object() || a.value("ok", false) != true || !a["events"].is_array())
            break;
        for (const json& e : a["events"])
            all.push_back(e);
        if (!a.value("more", false) || !a["next"].is_number())
            break;
        since = a["next"].get<std::uint32_t>();
    }
    return all;
}

} // namespace txtest
