/*
 * Runs the board control socket on one background thread. board_sock_start opens the listener and
 * a wake pipe, then starts board_thread. That thread polls both and hands each request line,
 * through answer, to board_handle_line. board_handle_line splits the line into words and runs the
 * kBoardVerbs entry named by the first word. All state lives in one Board placed in static
 * storage; board_sock_stop wakes the thread through the pipe, joins it, then closes the listener
 * and the pipe.
 */
#include "platform/sim/devices/board_sock.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/ctl_server.h"
#include "platform/console.h"
#include "platform/fd.h"
#include "platform/sim/sandbox.h"

namespace sim {
namespace {

// At most this many clients are served at once; the count also sizes the client storage and the
// poll array.
constexpr std::size_t kMaxClients = 8;
// Words past the sixteenth in a request are dropped silently, not reported as an error.
constexpr int kMaxArgs = 16;
// Unsent answers per client: a few whole answers beyond what the socket
// buffer holds.
constexpr std::size_t kBacklog = 4 * (kBoardAnswerMax + 1);

// The server and everything it uses, in static room so that serving
// allocates nothing. Made at the first start and never destroyed: the thread
// may still serve while the process ends. The thread owns it between
// board_sock_start and board_sock_stop.
struct Board {
    base::CtlStorage<kMaxClients, kBoardRequestMax, kBacklog> ctl;
    // A single answer buffer shared by every request: each answer is formatted here and handed
    // back by answer, so the next request overwrites it.
    char answer[kBoardAnswerMax + 1];
    platform::Fd wake_rd; // board_sock_stop writes to wake_wr
    platform::Fd wake_wr;
    pthread_t thread{};
    bool running = false;
};
// Aligned for Board so that the placement new in board() is valid.
alignas(Board) unsigned char g_room[sizeof(Board)];
Board* g_board = nullptr;

Board& board() {
    if (g_board == nullptr)
        g_board = new (g_room) Board();
    return *g_board;
}

base::CtlAnswer answer(const char* line, std::size_t, void* ctx) {
    Board& b = *static_cast<Board*>(ctx);
    const std::size_t len = board_handle_line(line, b.answer, sizeof b.answer);
    return {b.answer, len};
}

void* board_thread(void* arg) {
    Board& b = *static_cast<Board*>(arg);
    for (;;) {
        // The poll set is rebuilt each turn because ctl_fill picks the client descriptors to watch
        // and the timeout; slot 0 is always the wake pipe.
        std::array<pollfd, 1 + base::ctl_poll_max(kMaxClients)> fds{};
        fds[0] = {b.wake_rd.get(), POLLIN, 0};
        int timeout = -1;
        const std::size_t n = base::ctl_fill(b.ctl.server, &fds[1], fds.size() - 1, &timeout);
        // A signal interrupting poll just restarts the loop; any other poll error ends the thread.
        if (::poll(fds.data(), 1 + n, timeout) < 0) {
            if (errno == EINTR)
                continue;
            return nullptr;
        }
        // Any event on the wake pipe, data or hang-up, ends the thread before the clients of that
        // turn are served.
        if (fds[0].revents != 0)
            return nullptr;
        base::ctl_serve(b.ctl.server, &fds[1], n, answer, &b);
    }
}

} // namespace

void board_ok(char* out, std::size_t size) {
    std::snprintf(out, size, "{\"ok\":true}");
}

void board_error(char* out, std::size_t size, const char* error) {
    std::snprintf(out, size, "{\"ok\":false,\"error\":\"%s\"}", error);
}

std::size_t board_handle_line(const char* line, char* out, std::size_t size) {
    char text[kBoardRequestMax + 1];
    // The line is copied, cut to kBoardRequestMax characters, because strtok_r writes terminators
    // into the text it splits.
    std::snprintf(text, sizeof text, "%s", line);
    // Zero-filled with one spare slot, so argv stays null-terminated even when it holds kMaxArgs
    // words.
    const char* argv[kMaxArgs + 1] = {};
    int argc = 0;
    char* save = nullptr;
    for (char* tok = ::strtok_r(text, " \t\r", &save); tok != nullptr && argc < kMaxArgs;
         tok = ::strtok_r(nullptr, " \t\r", &save))
        argv[argc++] = tok;
    // A verb that writes nothing leaves an empty answer, of length 0.
    out[0] = '\0';
    if (argc == 0) {
        board_error(out, size, "empty request");
    } else {
        bool found = false;
        // The first verb whose name matches exactly runs; the comparison is case-sensitive.
        for (std::size_t i = 0; i < kBoardVerbCount && !found; ++i) {
            if (std::strcmp(kBoardVerbs[i].name, argv[0]) == 0) {
                kBoardVerbs[i].run(argc, argv, out, size);
                found = true;
            }
        }
        if (!found)
            board_error(out, size, "unknown request");
    }
    return std::strlen(out);
}

int board_sock_start() {
    board_sock_stop();
    Board& b = board();
    char path[sizeof(sockaddr_un::sun_path)];
    if (sandbox_file("board.sock", path, sizeof path) == nullptr)
        return -1;
    int wake[2];
    // Both the listener and the wake pipe must open; on either failure the listener is closed and
    // errno names the cause in the console line.
    if (base::ctl_open(b.ctl.server, path) != 0 || ::pipe2(wake, O_CLOEXEC) != 0) {
        platform::console_printf("\n\r [sim] board.sock: cannot listen on %s (%s)\n", path,
                                 std::strerror(errno));
        base::ctl_close(b.ctl.server);
        return -1;
    }
    b.wake_rd.reset(wake[0]);
    b.wake_wr.reset(wake[1]);
    // If the thread cannot start, everything opened above is undone and running stays false, so a
    // later board_sock_stop does nothing.
    if (pthread_create(&b.thread, nullptr, board_thread, &b) != 0) {
        base::ctl_close(b.ctl.server);
        b.wake_rd.reset();
        b.wake_wr.reset();
        return -1;
    }
    b.running = true;
    return 0;
}

void board_sock_stop() {
    if (g_board == nullptr || !g_board->running)
        return;
    Board& b = *g_board;
    const char stop = 's';
    (void)!::write(b.wake_wr.get(), &stop, 1);
    // Joining before the close keeps the thread from polling a listener or pipe that is already
    // closed.
    pthread_join(b.thread, nullptr);
    b.running = false;
    base::ctl_close(b.ctl.server);
    b.wake_rd.reset();
    b.wake_wr.reset();
}

} // namespace sim
