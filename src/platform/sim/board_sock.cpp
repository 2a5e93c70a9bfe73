/*
 * Serves the virtual unit's board control socket: a Unix stream socket named board.sock in the
 * sandbox, watched by one detached thread that polls it together with up to eight clients. Each
 * client's bytes collect in its buffer until a newline; every complete line is split into
 * whitespace tokens, dispatched to the verb table by its first word, and answered with the verb's
 * text plus a newline. Clients idle too long are dropped, and the idle_ helpers decide when to
 * accept and which client may be closed to make room. board_sock_start binds and listens, then
 * hands the descriptor to the thread.
 */
#include "platform/sim/board_sock.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/console.h"
#include "platform/fd.h"
#include "platform/fd_io.h"
#include "platform/sim/idle_clients.h"
#include "platform/sim/sandbox.h"

namespace sim {
namespace {

constexpr int kMaxClients = 8;
constexpr int kMaxArgs = 16;

struct Client {
    platform::Fd fd;
    // recv never fills more than kBoardRequestMax bytes of it.
    std::array<char, kBoardRequestMax + 1> buf{};
    std::size_t used = 0;
    std::uint64_t active_ms = 0; // last request bytes (or the accept)
};

// Handles every complete line in the client's buffer; false when it must go.
bool serve(Client& c) {
    // The free room is never zero here: a buffer filled without a newline ends the client at the
    // bottom of this function.
    ssize_t n = ::recv(c.fd.get(), c.buf.data() + c.used, kBoardRequestMax - c.used, 0);
    // EINTR keeps the client and its buffer; a peer that closed (0) or any other error drops it.
    if (n < 0 && errno == EINTR)
        return true;
    if (n <= 0)
        return false;
    c.active_ms = idle_now_ms();
    c.used += static_cast<std::size_t>(n);
    // One recv may carry several requests; each line is answered in order and the rest shifted to
    // the front, so "lcd\nleds\nhel" answers two lines and keeps "hel" with used = 3.
    for (;;) {
        char* nl = static_cast<char*>(std::memchr(c.buf.data(), '\n', c.used));
        if (nl == nullptr)
            break;
        *nl = '\0';
        char answer[kBoardAnswerMax + 1];
        // One byte less than the array is offered, so the newline appended next always fits; the
        // answer is sent by length, not as a C string.
        std::size_t len = board_handle_line(c.buf.data(), answer, sizeof answer - 1);
        answer[len++] = '\n';
        if (!platform::send_all(c.fd.get(), answer, len))
            return false;
        std::size_t rest = c.used - static_cast<std::size_t>(nl + 1 - c.buf.data());
        std::memmove(c.buf.data(), nl + 1, rest);
        c.used = rest;
    }
    // Reached only when no newline is left, so a full buffer cannot hold a request.
    if (c.used == kBoardRequestMax) { // a line longer than any request: refuse it
        char answer[128];
        // One byte is held back for the newline.
        board_error(answer, sizeof answer - 1, "request too long");
        std::size_t len = std::strlen(answer);
        answer[len++] = '\n';
        (void)platform::send_all(c.fd.get(), answer, len);
        return false;
    }
    return true;
}

// The server thread owns the listening socket and its clients for the life of
// the process (nothing here is torn down at exit while the thread still runs).
void* board_thread(void* arg) {
    const int listen_fd = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
    std::array<Client, kMaxClients> clients;
    auto open = [&clients](std::size_t i) { return clients[i].fd.valid(); };
    auto active = [&clients](std::size_t i) { return clients[i].active_ms; };
    // Each pass drops idle clients, lets idle_plan decide whether to accept and how long poll may
    // wait, polls, serves readable clients, then accepts.
    for (;;) {
        std::uint64_t now = idle_now_ms();
        for (Client& c : clients) {
            if (c.fd.valid() && idle_too_long(c.active_ms, now))
                c.fd.reset();
        }
        int timeout = -1;
        bool take = idle_plan(clients.size(), clients.size(), open, active, now, &timeout);
        std::array<pollfd, kMaxClients + 1> fds{};
        // poll ignores entries with a negative fd, so when take is false pending connections wait
        // in the listen backlog; empty client slots hold -1 and are skipped the same way.
        fds[0] = {take ? listen_fd : -1, POLLIN, 0};
        for (int i = 0; i < kMaxClients; ++i)
            fds[i + 1] = {clients[i].fd.get(), POLLIN, 0};
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR)
                continue;
            return nullptr;
        }
        for (int i = 0; i < kMaxClients; ++i) {
            // Hang-ups and errors also go through serve, whose recv then returns 0 or fails, and
            // the client is closed.
            if (fds[i + 1].fd >= 0 && (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) &&
                !serve(clients[i]))
                clients[i].fd.reset();
        }
        if (fds[0].revents & POLLIN) {
            now = idle_now_ms();
            auto slot = std::find_if(clients.begin(), clients.end(),
                                     [](const Client& c) { return !c.fd.valid(); });
            if (slot == clients.end()) {
                // With every slot busy, idle_make_room may name a client to close for the
                // newcomer; -1 leaves all of them open.
                int room = idle_make_room(clients.size(), open, active, now);
                if (room >= 0) {
                    slot = clients.begin() + room;
                    slot->fd.reset();
                }
            }
            if (slot != clients.end()) { // else the newcomer waits in the backlog
                // If accept4 fails the slot holds an invalid Fd and counts as free again on the
                // next pass.
                slot->fd = platform::Fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
                slot->used = 0;
                slot->active_ms = now;
            }
        }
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
    // strtok_r writes terminators into its text, so the line is copied first; snprintf cuts
    // anything longer than kBoardRequestMax.
    std::snprintf(text, sizeof text, "%s", line);
    const char* argv[kMaxArgs + 1] = {};
    int argc = 0;
    char* save = nullptr;
    // Tokens beyond kMaxArgs are dropped; argv stays null-terminated through its extra
    // zero-initialised slot.
    for (char* tok = ::strtok_r(text, " \t\r", &save); tok != nullptr && argc < kMaxArgs;
         tok = ::strtok_r(nullptr, " \t\r", &save))
        argv[argc++] = tok;
    // A verb that writes nothing leaves an empty answer, which serve sends as a bare newline.
    out[0] = '\0';
    if (argc == 0) {
        board_error(out, size, "empty request");
    } else {
        bool found = false;
        // The first verb whose name matches runs; the loop stops there.
        for (std::size_t i = 0; i < kBoardVerbCount && !found; ++i) {
            if (std::strcmp(kBoardVerbs[i].name, argv[0]) == 0) {
                kBoardVerbs[i].run(argc, argv, out, size);
                found = true;
            }
        }
        if (!found)
            board_error(out, size, "unknown command");
    }
    return std::strlen(out);
}

int board_sock_start() {
    // Sized to sun_path, so the copy into addr below, terminator included, cannot overrun it. Any
    // existing file at the path is removed before binding, since bind refuses a name that already
    // exists.
    char path[sizeof(sockaddr_un::sun_path)];
    if (sandbox_file("board.sock", path, sizeof path) == nullptr)
        return -1;
    ::unlink(path);
    platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, std::strlen(path) + 1);
    // A failed socket() is caught here too, as valid() is tested before bind.
    if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), kMaxClients) != 0) {
        platform::console_printf("\n\r [sim] board.sock: cannot listen on %s (%s)\n", path,
                                 std::strerror(errno));
        return -1;
    }
    pthread_t thread{};
    // If the thread cannot start, fd still owns the socket and closes it on return.
    if (pthread_create(&thread, nullptr, board_thread,
                       reinterpret_cast<void*>(static_cast<std::intptr_t>(fd.get()))) != 0)
        return -1;
    (void)fd.release(); // the thread owns it now
    pthread_detach(thread);
    return 0;
}

} // namespace sim
