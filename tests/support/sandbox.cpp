/*
 * Sets up and tears down a per-test temporary directory that is both the working directory and the
 * simulator sandbox, reads and writes whole files, and redirects fd 1 into a temporary file.
 * ConsoleCapture keeps a read offset into that file, so each take() returns only the text written
 * since the previous one.
 */
#include "support/sandbox.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/sim/sandbox.h"

namespace txtest {
namespace {

// FTW_DEPTH removes entries before the directory holding them, and FTW_PHYS removes a symlink
// itself rather than its target. A removal that fails returns non-zero and ends the walk.
void remove_tree(const std::string& dir) {
    // No shell: walk the tree depth first.
    struct Walk {
        static int rm(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }
    };
    ::nftw(dir.c_str(), Walk::rm, 16, FTW_DEPTH | FTW_PHYS);
}

} // namespace

TempSandbox::TempSandbox() {
    // If getcwd fails, old_cwd_ stays empty and the destructor does not change directory.
    char cwd[512];
    if (::getcwd(cwd, sizeof cwd) != nullptr)
        old_cwd_ = cwd;
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/txtest.XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr)
        std::abort();
    dir_ = made;
    for (const char* sub :
         {"root", "root/var", "root/tmp", "root/opt", "root/opt/dvr_rdk", "root/dev", "bin"})
        ::mkdir((dir_ + "/" + sub).c_str(), 0755);
    // The working directory and the simulated unit's sandbox must both point at the new directory,
    // or the process aborts.
    if (::chdir(dir_.c_str()) != 0 || sim::sandbox_set_dir(dir_.c_str()) != 0)
        std::abort();
}

TempSandbox::~TempSandbox() {
    // Leaving the directory first keeps the process out of the tree that is about to be deleted.
    if (!old_cwd_.empty())
        (void)!::chdir(old_cwd_.c_str());
    remove_tree(dir_);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool file_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

ConsoleCapture::ConsoleCapture() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/txcon.XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
        std::abort();
    file_ = tmpl;
    // Flushing first sends text buffered before the capture to the real output, not into the file.
    std::fflush(stdout);
    saved_fd_ = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
}

ConsoleCapture::~ConsoleCapture() {
    // Flushing before fd 1 is restored puts text still buffered into the capture file.
    std::fflush(stdout);
    ::dup2(saved_fd_, STDOUT_FILENO);
    ::close(saved_fd_);
    // gtest reports failures on stdout, which was captured: give everything
    // back when the test failed, so the failure text is not lost.
    if (::testing::Test::HasFailure()) {
        const std::string all = read_file(file_);
        std::fprintf(stderr, "---- captured console ----\n%s\n---- end of console ----\n",
                     all.c_str());
    }
    ::unlink(file_.c_str());
}

std::string ConsoleCapture::take() {
    std::string all = read_file(file_);
    // For example, with 120 bytes in the file and offset_ at 80, the last 40 bytes are returned
    // and offset_ becomes 120.
    std::string out = all.substr(static_cast<std::size_t>(offset_));
    offset_ = static_cast<long>(all.size());
    return out;
}

} // namespace txtest
