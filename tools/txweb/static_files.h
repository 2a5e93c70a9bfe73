// The browser assets: a file of the assets folder by its request path, its
// precompressed .gz sibling when the browser takes gzip, its type and ETag.
#pragma once

#include <cstdint>
#include <string>

namespace txweb {

constexpr std::uint64_t kAssetMax = 4u << 20;

struct Asset {
    std::string path;      // the file to send
    const char* type = ""; // Content-Type
    bool gzip = false;     // path is the .gz sibling
    std::uint64_t size = 0;
    std::string etag; // quoted
};

// false when the path names no regular file there (or one too large).
bool find_asset(const std::string& www_dir, const char* request_path, bool gzip_ok, Asset* out);

// Content-Type of a file name by its extension.
const char* content_type(const std::string& name);

} // namespace txweb
