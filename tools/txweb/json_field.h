#pragma once
// Reading the daemon's answers: a member that may be missing.
#include <nlohmann/json.hpp>

namespace txweb {

// j[key] when j is an object holding key, else null.
inline const nlohmann::json& field(const nlohmann::json& j, const char* key) {
    static const nlohmann::json kNull;
    if (!j.is_object())
        return kNull;
    const auto it = j.find(key);
    return it != j.end() ? *it : kNull;
}

} // namespace txweb
