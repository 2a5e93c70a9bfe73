// Small state files of txweb (key, certificate, web-auth): written whole to a
// temporary file beside them, flushed, renamed over the old one, mode 0600, so
// a power cut leaves the old file or the new one, never half of one.
#pragma once

#include <string>

namespace txweb {

// false with *err set when the file could not be written.
bool write_state_file(const std::string& path, const std::string& data, std::string* err);

// The whole file; false when it cannot be read or is over max_bytes.
bool read_state_file(const std::string& path, std::string* out, std::size_t max_bytes);

} // namespace txweb
