#pragma once
// Cuts a command's output into the lines shell_capture hands over; used by both
// backends of the shell seam.
#include <cstddef>

#include "platform/shell.h"

namespace platform {

class ShellLineSplitter {
public:
    ShellLineSplitter(ShellLineFn fn, void* ctx) : fn_(fn), ctx_(ctx) {}
    ShellLineSplitter(const ShellLineSplitter&) = delete;
    ShellLineSplitter& operator=(const ShellLineSplitter&) = delete;

    // Takes the next bytes of output.
    void feed(const char* data, std::size_t len) {
        for (std::size_t i = 0; i < len && !stopped_; ++i) {
            if (data[i] == '\n') {
                emit();
            } else if (len_ < kShellLineMax - 1) {
                line_[len_++] = data[i];
            } else {
                cut_ = true;
            }
        }
    }
    // The output has ended: hands over a last line without a newline.
    void finish() {
        if (!stopped_ && (len_ > 0 || cut_))
            emit();
    }
    // The receiver wants no more lines.
    bool stopped() const { return stopped_; }

private:
    void emit() {
        line_[len_] = '\0';
        if (fn_ != nullptr && !fn_(ctx_, line_, len_, !cut_))
            stopped_ = true;
        len_ = 0;
        cut_ = false;
    }

    ShellLineFn fn_;
    void* ctx_;
    char line_[kShellLineMax] = {};
    std::size_t len_ = 0;
    bool cut_ = false;
    bool stopped_ = false;
};

} // namespace platform
