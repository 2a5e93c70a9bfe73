#pragma once
// A fresh sandbox directory per test: the working directory and the virtual
// unit's sandbox both point at it, with root/ and the board directories below.
#include <string>

namespace txtest {

class TempSandbox {
public:
    TempSandbox();
    ~TempSandbox();
    TempSandbox(const TempSandbox&) = delete;
    TempSandbox& operator=(const TempSandbox&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

private:
    std::string dir_;
    std::string old_cwd_;
};

// Whole file as a string ("" when missing).
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);

// Captures what the process writes to its standard output (fd 1) while alive.
class ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;
    // Everything written since construction or the last take().
    std::string take();

private:
    int saved_fd_ = -1;
    std::string file_;
    long offset_ = 0;
};

} // namespace txtest
