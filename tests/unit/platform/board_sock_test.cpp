#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

#include "platform/fd.h"
#include "platform/sim/board_sock.h"
#include "support/sandbox.h"

namespace {

std::string ask(const char* line) {
    char out[sim::kBoardAnswerMax];
    std::size_t n = sim::board_handle_line(line, out, sizeof out);
    return std::string(out, n);
}

} // namespace

TEST(BoardSock, AnswersKnownAndUnknownVerbs) {
    EXPECT_EQ(ask("ping"), "{\"ok\":true}");
    EXPECT_EQ(ask("  ping  "), "{\"ok\":true}");
    EXPECT_EQ(ask("nonsense 1 2"), "{\"ok\":false,\"error\":\"unknown command\"}");
    EXPECT_EQ(ask(""), "{\"ok\":false,\"error\":\"empty request\"}");
}

TEST(BoardSock, ServesLinesOverTheSocketWhateverTheSegmentation) {
    txtest::TempSandbox box;
    ASSERT_EQ(sim::board_sock_start(), 0);
    platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", box.path("board.sock").c_str());
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Two requests split over three writes.
    for (const char* part : {"pi", "ng\nbo", "gus\n"})
        ASSERT_GT(::send(fd.get(), part, std::strlen(part), 0), 0);
    std::string got;
    char buf[256];
    for (int i = 0; i < 20 && std::count(got.begin(), got.end(), '\n') < 2; ++i) {
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, "{\"ok\":true}\n{\"ok\":false,\"error\":\"unknown command\"}\n");
}
