/*
 * Maps a request path to a file of the assets folder. The name from asset_name must name a regular
 * file no larger than kAssetMax. When gzip_ok, its .gz sibling is sent instead if it passes the
 * same test. The Content-Type always follows the plain name, while the size and ETag come from
 * whichever file was chosen.
 */
#include "static_files.h"

#include "request_parse.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace txweb {
namespace {

struct TypeRow {
    const char* ext;
    const char* type;
};
constexpr TypeRow kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".txt", "text/plain; charset=utf-8"},
    {".woff2", "font/woff2"},
    {".webmanifest", "application/manifest+json"},
};

// stat follows symbolic links, so a link to a small enough regular file counts; a missing file, a
// directory or an oversized file all give false.
bool regular(const std::string& path, struct stat* st) {
    return ::stat(path.c_str(), st) == 0 && S_ISREG(st->st_mode) &&
           static_cast<std::uint64_t>(st->st_size) <= kAssetMax;
}

} // namespace

const char* content_type(const std::string& name) {
    for (const TypeRow& r : kTypes) {
        const std::size_t n = std::strlen(r.ext);
        // The name must be longer than the extension, so a bare ".css" falls through to
        // application/octet-stream.
        if (name.size() > n && name.compare(name.size() - n, n, r.ext) == 0)
            return r.type;
    }
    return "application/octet-stream";
}

bool find_asset(const std::string& www_dir, const char* request_path, bool gzip_ok, Asset* out) {
    std::string name;
    if (!asset_name(request_path, &name))
        return false;
    // The .gz files are the build's copies, not addresses of their own.
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0)
        return false;
    const std::string plain = www_dir + "/" + name;
    struct stat st {};
    if (!regular(plain, &st))
        return false;
    out->path = plain;
    out->gzip = false;
    if (gzip_ok) {
        struct stat gz {};
        if (regular(plain + ".gz", &gz)) {
            out->path = plain + ".gz";
            out->gzip = true;
            // The size and ETag now describe the .gz file, so the plain copy's tag never matches
            // the compressed one's.
            st = gz;
        }
    }
    out->type = content_type(name);
    out->size = static_cast<std::uint64_t>(st.st_size);
    char tag[96];
    // Hex size, mtime seconds and nanoseconds: 1234 bytes at 100 s and 5 ns give "4d2-64-5" in
    // quotes, and "4d2-64-5-gz" for the sibling. Three 16-digit fields plus separators fit the 96
    // bytes.
    std::snprintf(tag, sizeof tag, "\"%llx-%llx-%llx%s\"",
                  static_cast<unsigned long long>(st.st_size),
                  static_cast<unsigned long long>(st.st_mtim.tv_sec),
                  static_cast<unsigned long long>(st.st_mtim.tv_nsec), out->gzip ? "-gz" : "");
    out->etag = tag;
    return true;
}

} // namespace txweb
