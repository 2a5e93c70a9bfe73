#pragma once
// Console capture that gives everything back on standard error when the test
// has failed, so that gtest's own failure text written while stdout was
// redirected is not lost.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/sandbox.h"

namespace txtest {

class CodecConsole {
public:
    CodecConsole() = default;
    CodecConsole(const CodecConsole&) = delete;
    CodecConsole& operator=(const CodecConsole&) = delete;
    ~CodecConsole() {
        all_ += cap_.take();
        if (::testing::Test::HasFailure())
            std::fprintf(stderr, "---- captured console ----\n%s\n----\n", all_.c_str());
    }
    // Everything written since construction or the last take().
    std::string take() {
        std::string text = cap_.take();
        all_ += text;
        return text;
    }

private:
    ConsoleCapture cap_;
    std::string all_;
};

} // namespace txtest
