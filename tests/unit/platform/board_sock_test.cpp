#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "base/idle_clients.h"
#include "platform/fd.h"
#include "platform/sim/devices/board_sock.h"
#include "support/sandbox.h"
#include "support/unix_client.h"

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
    EXPECT_EQ(ask("nonsense 1 2"), "{\"ok\":false,\"error\":\"unknown request\"}");
    EXPECT_EQ(ask(""), "{\"ok\":false,\"error\":\"empty request\"}");
}

TEST(BoardSock, ServesLinesOverTheSocketWhateverTheSegmentation) {
    txtest::TempSandbox box;
    ASSERT_EQ(sim::board_sock_start(), 0);
    const platform::Fd fd = txtest::unix_connect(box.path("board.sock"), 5);
    ASSERT_TRUE(fd.valid());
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
    EXPECT_EQ(got, "{\"ok\":true}\n{\"ok\":false,\"error\":\"unknown request\"}\n");
}

namespace {

platform::Fd connect_to(const std::string& path) {
    return txtest::unix_connect(path, 8);
}

// One request on an open connection: its answer line, "" when the server
// closed the connection or did not answer within the receive timeout.
std::string request(const platform::Fd& fd, const char* line) {
    std::string req = std::string(line) + "\n";
    if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
        return "";
    std::string got;
    char buf[256];
    for (int i = 0; i < 20 && got.find('\n') == std::string::npos; ++i) {
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0)
            return "";
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// True when the server closes the connection within the receive timeout.
bool closed_by_server(const platform::Fd& fd) {
    char c = 0;
    return ::recv(fd.get(), &c, 1, 0) == 0;
}

} // namespace

TEST(BoardSock, SilentClientsDoNotLockOthersOut) {
    txtest::TempSandbox box;
    ASSERT_EQ(sim::board_sock_start(), 0);
    const std::string path = box.path("board.sock");
    // More silent clients than the server has slots, then one with a request.
    std::vector<platform::Fd> silent;
    for (int i = 0; i < 9; ++i) {
        silent.push_back(connect_to(path));
        ASSERT_TRUE(silent.back().valid());
    }
    platform::Fd late = connect_to(path);
    ASSERT_TRUE(late.valid());
    EXPECT_EQ(request(late, "ping"), "{\"ok\":true}\n");
    // The first silent client made room for it.
    EXPECT_TRUE(closed_by_server(silent.front()));
}

TEST(BoardSock, DropsAClientSilentForSecondsAndKeepsAnActiveOne) {
    txtest::TempSandbox box;
    ASSERT_EQ(sim::board_sock_start(), 0);
    const std::string path = box.path("board.sock");
    platform::Fd quiet = connect_to(path);
    platform::Fd busy = connect_to(path);
    ASSERT_TRUE(quiet.valid() && busy.valid());
    ASSERT_EQ(request(busy, "ping"), "{\"ok\":true}\n");
    // A request a second keeps a client, over longer than the idle limit.
    const int rounds = static_cast<int>(base::kIdleDropMs / 1000) + 2;
    for (int i = 0; i < rounds; ++i) {
        ::usleep(1000 * 1000);
        ASSERT_EQ(request(busy, "ping"), "{\"ok\":true}\n") << "round " << i;
    }
    pollfd pf{quiet.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&pf, 1, 0), 1) << "the silent client is still connected";
    EXPECT_TRUE(closed_by_server(quiet));
}
