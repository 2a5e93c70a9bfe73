// Small state files of txweb (key, certificate, web-auth): written whole to a
// temporary file beside them, flushed, renamed over the old one, mode 0600, so
// a power cut leaves the old file or the new one, never half of one.
#pragma once

#include <string>
#include <sys/types.h>

namespace txweb {

// The board's directory of these files, owned by the web server's user (it
// writes web-auth there through a temporary file and a rename).
constexpr const char* kBoardStateDir = "/opt/dvr_rdk/web";

// false with *err set when the file could not be written.
bool write_state_file(const std::string& path, const std::string& data, std::string* err);

// The whole file; false when it cannot be read or is over max_bytes.
bool read_state_file(const std::string& path, std::string* out, std::size_t max_bytes);

// The web server's user (txweb) and group (txctrl) as /etc/passwd and
// /etc/group name them. Read from the files themselves: the board's programs
// are linked statically, where the C library's user lookup needs shared
// libraries the board does not have. false when either is not there.
bool web_user_ids(uid_t* uid, gid_t* gid);

// Makes the directory when missing (its parent must exist) and gives it to
// uid:gid with mode 0700 when its owner or mode differ; nothing inside it is
// touched. false with *err set when it cannot, or when the path is a link or
// not a directory.
bool ensure_state_dir(const std::string& dir, uid_t uid, gid_t gid, std::string* err);

// The numeric id of the line "name:x:ID:..." in a passwd or group file text;
// false when no such line (exposed for tests).
bool id_of(const std::string& file_text, const std::string& name, unsigned long* id);

} // namespace txweb
