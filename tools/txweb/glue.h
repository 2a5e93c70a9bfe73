// The server's calls into the pure modules of the web console: the last
// hour's history, the metrics text and the upload store. Stand-ins until
// those modules (history, metrics, upload) are merged; then these forward
// to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace txweb::glue {

// A status seen at unix second t (a status line of the API or its watch).
void history_add(std::int64_t unix_s, const std::string& status_json);
// {"ok":true,"t":[...],"bars":[...],...} of the last hour.
std::string history_json();
void history_clear();

// Prometheus text for the API's status, counters and alarms answers (each
// may be "" when not had) and the status's age.
std::string metrics_text(const std::string& status, const std::string& counters,
                         const std::string& alarms, double status_age_s);

struct UploadResult {
    int http = 200; // 200, or 409 bad_offset, 413 too_large, 400, 500
    std::string code;
    std::string error;
    std::uint64_t size = 0;
};
// Appends len bytes at offset to the temporary file of kind ("kernel" or
// "archive") in dir; offset 0 starts it anew.
UploadResult upload_append(const std::string& dir, const std::string& kind, std::uint64_t offset,
                           const unsigned char* data, std::size_t len);
// The file name of kind in the temporary folder ("txweb-kernel").
std::string upload_file_name(const std::string& kind);
// The uploaded size of kind (0 when none).
std::uint64_t upload_size(const std::string& dir, const std::string& kind);

} // namespace txweb::glue
