#pragma once
// The one server of every control socket: the daemon's API socket, and in the
// virtual unit the board socket, the emulators' sockets and the launcher's
// power switch. A Unix stream socket, one request line in, one answer line
// out, served from the owner's own poll loop.
//
// Client rules, the same on every socket:
//  - Silent clients are dropped and make room for newcomers (idle_clients.h).
//  - Answers are written without blocking. What a client has not taken yet
//    waits in its backlog, a fixed buffer; a client whose answers would
//    overflow it (it sends requests and does not read) is dropped, so it never
//    holds the server or the other clients.
//  - A line longer than the longest request is answered
//    {"ok":false,"error":"request too long"} (or the server's too_long text)
//    and the client dropped.
// A server may change two of these rules before it opens: idle_drop_ms 0
// keeps silent clients (a client that only listens to a stream of answers),
// and full_answer, when set, answers a newcomer that finds every slot taken
// with that line and closes it at once instead of keeping it waiting.
//
// An answer may also come later, from another thread's work: the handler
// returns kCtlLater, the client's further lines wait, and the server's owner
// hands the answer in with ctl_reply, naming the client by the CtlClient the
// server gave while that request was handled (ctl_current). An answer for a
// client that has gone meanwhile is dropped. ctl_push sends a line to a client
// unasked (a stream), under the same backlog rule.
//
// Storage is fixed when the server is made (CtlStorage); nothing is allocated
// while it serves. Not thread-safe: one thread (or loop) owns a server.
#include <array>
#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <sys/types.h>
#include <sys/un.h>

#include "base/idle_clients.h"
#include "platform/fd.h"

namespace base {

// One answer: data the handler keeps valid until it is called again, without
// the line end.
struct CtlAnswer {
    const char* data;
    std::size_t len;
};

// Answers one request line: line holds len bytes (without the line end or a
// carriage return before it) and a terminating zero; a zero byte inside stays.
using CtlHandler = CtlAnswer (*)(const char* line, std::size_t len, void* ctx);

// What a handler returns for an answer that comes later (ctl_reply).
constexpr CtlAnswer kCtlLater = {nullptr, 0};

// One client across time: its slot and the number of the connection there.
struct CtlClient {
    std::size_t slot = 0;
    std::uint32_t gen = 0;
};

struct CtlSlot {
    platform::Fd fd;
    std::size_t in_used = 0;     // request bytes not yet a whole line
    std::size_t out_head = 0;    // backlog bytes already sent
    std::size_t out_tail = 0;    // end of the backlog
    std::uint64_t active_ms = 0; // last request bytes (or the accept)
    bool closing = false;        // sent its end of file: goes once its backlog is sent
    bool later = false;          // waits for the answer of its last request
    std::uint32_t gen = 0;       // connections taken into this slot so far
};

struct CtlServer {
    platform::Fd listen;
    char path[sizeof(sockaddr_un::sun_path)] = "";
    dev_t file_dev = 0; // the socket file bound, removed at the end
    ino_t file_ino = 0;
    CtlSlot* slots = nullptr;
    std::size_t slot_count = 0;
    char* in = nullptr; // slot i: line_max + 1 bytes at in + i * (line_max + 1)
    std::size_t line_max = 0;
    char* out = nullptr; // slot i: backlog bytes at out + i * backlog
    std::size_t backlog = 0;
    unsigned long dropped_backlog = 0;        // clients dropped for not reading
    unsigned long refused_full = 0;           // newcomers refused with full_answer
    std::uint64_t idle_drop_ms = kIdleDropMs; // 0: silent clients stay
    const char* full_answer = nullptr;        // see above
    const char* too_long_answer = nullptr;    // null: the default text
    CtlClient serving;                        // the client whose line is handled now
};

// A server with its storage: Clients slots, requests of at most LineMax bytes,
// Backlog bytes of unsent answers per client (at least the longest answer the
// handler gives, less what the kernel's socket buffer takes at once).
template <std::size_t Clients, std::size_t LineMax, std::size_t Backlog> struct CtlStorage {
    std::array<CtlSlot, Clients> slots{};
    std::array<char, Clients*(LineMax + 1)> in{};
    std::array<char, Clients * Backlog> out{};
    CtlServer server;

    CtlStorage() {
        server.slots = slots.data();
        server.slot_count = Clients;
        server.in = in.data();
        server.line_max = LineMax;
        server.out = out.data();
        server.backlog = Backlog;
    }
    CtlStorage(const CtlStorage&) = delete;
    CtlStorage& operator=(const CtlStorage&) = delete;
};

// Listens on path (an old socket file there is replaced), non-blocking.
// 0, or -1 with errno set.
int ctl_open(CtlServer& s, const char* path);

// Drops the clients, stops listening and removes the socket file (only when
// it is still the one this server made).
void ctl_close(CtlServer& s);

// Whether the server listens.
inline bool ctl_is_open(const CtlServer& s) {
    return s.listen.valid();
}

// Poll descriptors one server needs at most.
constexpr std::size_t ctl_poll_max(std::size_t clients) {
    return clients + 1;
}

// Drops the clients silent too long, then puts the listening socket (while a
// newcomer can be taken) and the clients (readable; writable too while they
// have a backlog) into fds, room entries at most; returns the number used.
// Shortens *timeout_ms (-1: none) to the next moment the rules change
// something.
std::size_t ctl_fill(CtlServer& s, pollfd* fds, std::size_t room, int* timeout_ms);

// After a poll over what ctl_fill gave: sends what waits, takes a newcomer,
// reads what the clients sent and answers each whole line through handle.
void ctl_serve(CtlServer& s, const pollfd* fds, std::size_t n, CtlHandler handle, void* ctx);

// The client whose line the handler is answering now.
inline CtlClient ctl_current(const CtlServer& s) {
    return s.serving;
}

// The later answer to the client's last request (see kCtlLater); its further
// lines are answered from the next ctl_serve on. false when the client has
// gone, or was dropped because its backlog would overflow.
bool ctl_reply(CtlServer& s, CtlClient client, const char* data, std::size_t len);

// One line to the client unasked. false as for ctl_reply.
bool ctl_push(CtlServer& s, CtlClient client, const char* data, std::size_t len);

// Whether the client is still connected.
bool ctl_alive(const CtlServer& s, CtlClient client);

// The answer to `help` on every socket, {"ok":true,"verbs":["...",...]}: the
// requests as written (no quotes or backslashes in them), into out (size
// bytes, terminated; cut if it does not fit). Returns its length.
std::size_t ctl_help(char* out, std::size_t size, const char* const* verbs, std::size_t count);

// Clients connected now (tests).
std::size_t ctl_clients(const CtlServer& s);

} // namespace base
