#include "base/ctl_server.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "base/idle_clients.h"

namespace base {
namespace {

constexpr char kTooLong[] = "{\"ok\":false,\"error\":\"request too long\"}";

char* in_buf(CtlServer& s, std::size_t i) {
    return s.in + i * (s.line_max + 1);
}

char* out_buf(CtlServer& s, std::size_t i) {
    return s.out + i * s.backlog;
}

void drop(CtlSlot& c) {
    c.fd.reset();
    c.in_used = 0;
    c.out_head = 0;
    c.out_tail = 0;
    c.closing = false;
    c.later = false;
}

bool has_line(CtlServer& s, std::size_t i) {
    const CtlSlot& c = s.slots[i];
    return c.fd.valid() && !c.later && c.in_used > 0 &&
           std::memchr(in_buf(s, i), '\n', c.in_used) != nullptr;
}

// Sends what waits in the slot's backlog, as much as the socket takes now.
// false when the client is gone.
bool flush(CtlServer& s, std::size_t i) {
    CtlSlot& c = s.slots[i];
    char* buf = out_buf(s, i);
    while (c.out_head < c.out_tail) {
        const ssize_t n = ::send(c.fd.get(), buf + c.out_head, c.out_tail - c.out_head,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n <= 0)
            return false;
        c.out_head += static_cast<std::size_t>(n);
    }
    c.out_head = 0;
    c.out_tail = 0;
    return true;
}

// Queues one answer line: sent at once where the socket takes it, the rest
// kept in the backlog. false when the client is gone or its backlog would
// overflow.
bool queue(CtlServer& s, std::size_t i, const char* data, std::size_t len) {
    CtlSlot& c = s.slots[i];
    static const char kEnd = '\n';
    std::size_t sent = 0;
    if (c.out_head == c.out_tail) {
        iovec iov[2] = {{const_cast<char*>(data), len}, {const_cast<char*>(&kEnd), 1}};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = 2;
        ssize_t n = -1;
        do {
            n = ::sendmsg(c.fd.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        sent = n > 0 ? static_cast<std::size_t>(n) : 0;
        if (sent == len + 1)
            return true;
    }
    const std::size_t rest = len + 1 - sent;
    char* buf = out_buf(s, i);
    if (s.backlog - c.out_tail < rest && c.out_head > 0) {
        std::memmove(buf, buf + c.out_head, c.out_tail - c.out_head);
        c.out_tail -= c.out_head;
        c.out_head = 0;
    }
    if (s.backlog - c.out_tail < rest) {
        ++s.dropped_backlog;
        return false;
    }
    if (sent < len) {
        std::memcpy(buf + c.out_tail, data + sent, len - sent);
        c.out_tail += len - sent;
    }
    buf[c.out_tail++] = kEnd;
    return true;
}

// Answers the whole lines waiting in the client's buffer, up to one whose
// answer comes later. false when the client goes.
bool answer_lines(CtlServer& s, std::size_t i, CtlHandler handle, void* ctx) {
    CtlSlot& c = s.slots[i];
    char* buf = in_buf(s, i);
    std::size_t start = 0;
    while (!c.later) {
        char* line = buf + start;
        char* nl = static_cast<char*>(std::memchr(line, '\n', c.in_used - start));
        if (nl == nullptr)
            break;
        std::size_t len = static_cast<std::size_t>(nl - line);
        if (len > 0 && line[len - 1] == '\r')
            --len;
        line[len] = '\0';
        start = static_cast<std::size_t>(nl + 1 - buf);
        s.serving = {i, c.gen};
        const CtlAnswer a = handle(line, len, ctx);
        if (a.data == nullptr) {
            c.later = true;
            break;
        }
        if (!queue(s, i, a.data, a.len))
            return false;
    }
    c.in_used -= start;
    std::memmove(buf, buf + start, c.in_used);
    // An answer may have kept this loop a while (a request that waits).
    c.active_ms = idle_now_ms();
    if (c.in_used == s.line_max && !c.later) { // longer than any request
        const char* text = s.too_long_answer != nullptr ? s.too_long_answer : kTooLong;
        (void)queue(s, i, text, std::strlen(text));
        (void)flush(s, i);
        return false;
    }
    return true;
}

// Reads once from the client and answers its whole lines. false when it goes.
// A client that has sent all it will (`printf 'state\n' | socat ...`) still
// gets the answers waiting for it, a later one too.
bool serve(CtlServer& s, std::size_t i, CtlHandler handle, void* ctx) {
    CtlSlot& c = s.slots[i];
    char* buf = in_buf(s, i);
    if (c.in_used == s.line_max) // full of lines that wait for a later answer
        return true;
    const ssize_t n = ::recv(c.fd.get(), buf + c.in_used, s.line_max - c.in_used, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return true;
    if (n == 0 && (c.out_head < c.out_tail || c.later || c.in_used > 0)) {
        c.closing = true;
        return true;
    }
    if (n <= 0)
        return false;
    c.active_ms = idle_now_ms();
    c.in_used += static_cast<std::size_t>(n);
    return answer_lines(s, i, handle, ctx);
}

// Takes a newcomer into a free slot, or into the slot of the client silent
// longest when it may go; else the newcomer stays in the backlog.
void take(CtlServer& s) {
    const std::uint64_t now = idle_now_ms();
    CtlSlot* slot = nullptr;
    for (std::size_t i = 0; i < s.slot_count && slot == nullptr; ++i) {
        if (!s.slots[i].fd.valid())
            slot = &s.slots[i];
    }
    if (slot == nullptr && s.full_answer != nullptr) {
        platform::Fd fd(::accept4(s.listen.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (fd.valid()) {
            ++s.refused_full;
            const std::size_t len = std::strlen(s.full_answer);
            iovec iov[2] = {{const_cast<char*>(s.full_answer), len}, {const_cast<char*>("\n"), 1}};
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = 2;
            (void)::sendmsg(fd.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        return;
    }
    if (slot == nullptr) {
        const int room = idle_make_room(
            s.slot_count, [&s](std::size_t i) { return s.slots[i].fd.valid(); },
            [&s](std::size_t i) { return s.slots[i].active_ms; }, now);
        if (room < 0)
            return;
        slot = &s.slots[room];
    }
    platform::Fd fd(::accept4(s.listen.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.valid())
        return;
    drop(*slot);
    slot->fd = std::move(fd);
    slot->active_ms = now;
    ++slot->gen;
}

// The socket file's identity, to remove only our own at the end.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
};

bool file_id(const char* path, FileId* id) {
    struct stat st {};
    if (::lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    id->dev = st.st_dev;
    id->ino = st.st_ino;
    return true;
}

} // namespace

int ctl_open(CtlServer& s, const char* path) {
    ctl_close(s);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t len = std::strlen(path);
    if (len >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, path, len + 1);
    platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid())
        return -1;
    ::unlink(path);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return -1;
    FileId id;
    if (!file_id(path, &id) || ::listen(fd.get(), static_cast<int>(s.slot_count)) != 0) {
        const int saved = errno;
        ::unlink(path);
        errno = saved;
        return -1;
    }
    std::memcpy(s.path, path, len + 1);
    s.file_dev = id.dev;
    s.file_ino = id.ino;
    s.listen = std::move(fd);
    return 0;
}

void ctl_close(CtlServer& s) {
    for (std::size_t i = 0; i < s.slot_count; ++i)
        drop(s.slots[i]);
    if (!s.listen.valid())
        return;
    s.listen.reset();
    // The file goes only while it is the socket this server bound: another
    // server may have replaced it meanwhile.
    FileId now;
    if (file_id(s.path, &now) && now.dev == s.file_dev && now.ino == s.file_ino)
        ::unlink(s.path);
    s.path[0] = '\0';
}

std::size_t ctl_fill(CtlServer& s, pollfd* fds, std::size_t room, int* timeout_ms) {
    if (!s.listen.valid() || room == 0)
        return 0;
    const std::uint64_t now = idle_now_ms();
    std::size_t n = 0;
    if (s.idle_drop_ms == 0) {
        // Silent clients stay: a newcomer is taken while a slot is free, or
        // refused at once with full_answer.
        if (s.full_answer != nullptr || ctl_clients(s) < s.slot_count)
            fds[n++] = {s.listen.get(), POLLIN, 0};
    } else {
        for (std::size_t i = 0; i < s.slot_count; ++i) {
            if (s.slots[i].fd.valid() && now >= s.slots[i].active_ms &&
                now - s.slots[i].active_ms >= s.idle_drop_ms)
                drop(s.slots[i]);
        }
        // With every slot taken the newcomer waits in the listen backlog.
        if (idle_plan(
                s.slot_count, s.slot_count, [&s](std::size_t i) { return s.slots[i].fd.valid(); },
                [&s](std::size_t i) { return s.slots[i].active_ms; }, now, timeout_ms))
            fds[n++] = {s.listen.get(), POLLIN, 0};
    }
    for (std::size_t i = 0; i < s.slot_count && n < room; ++i) {
        const CtlSlot& c = s.slots[i];
        if (!c.fd.valid())
            continue;
        // A closing client is only written to; its end of file would wake
        // every poll. One waiting for a later answer is read only while its
        // buffer has room (its hang-up is seen all the same).
        const bool read = !c.closing && !(c.later && c.in_used == s.line_max);
        const short events =
            static_cast<short>((read ? POLLIN : 0) | (c.out_head < c.out_tail ? POLLOUT : 0));
        fds[n++] = {c.fd.get(), events, 0};
        if (has_line(s, i))
            *timeout_ms = 0; // lines left after a later answer came in
    }
    return n;
}

void ctl_serve(CtlServer& s, const pollfd* fds, std::size_t n, CtlHandler handle, void* ctx) {
    bool newcomer = false;
    for (std::size_t k = 0; k < n; ++k) {
        if (fds[k].fd < 0 || fds[k].revents == 0)
            continue;
        if (fds[k].fd == s.listen.get()) {
            newcomer = (fds[k].revents & POLLIN) != 0;
            continue;
        }
        for (std::size_t i = 0; i < s.slot_count; ++i) {
            CtlSlot& c = s.slots[i];
            if (!c.fd.valid() || c.fd.get() != fds[k].fd)
                continue;
            bool keep = true;
            if (c.out_head < c.out_tail && (fds[k].revents & (POLLOUT | POLLHUP | POLLERR)))
                keep = flush(s, i);
            // A closing client that hung up altogether can take nothing more.
            if (keep && c.closing && (fds[k].revents & (POLLHUP | POLLERR)))
                keep = false;
            if (keep && !c.closing && (fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                keep = serve(s, i, handle, ctx);
            if (!keep || (c.closing && !c.later && c.out_head == c.out_tail && !has_line(s, i)))
                drop(c);
        }
    }
    // Lines that waited behind a later answer.
    for (std::size_t i = 0; i < s.slot_count; ++i) {
        CtlSlot& c = s.slots[i];
        if (!has_line(s, i))
            continue;
        if (!answer_lines(s, i, handle, ctx) ||
            (c.closing && !c.later && c.out_head == c.out_tail && !has_line(s, i)))
            drop(c);
    }
    // Taken after the clients, so that a descriptor number reused by the
    // newcomer is not taken for an old client's poll entry.
    if (newcomer)
        take(s);
}

std::size_t ctl_help(char* out, std::size_t size, const char* const* verbs, std::size_t count) {
    if (size == 0)
        return 0;
    std::size_t len = 0;
    auto add = [&](const char* text) {
        const int n = std::snprintf(out + len, size - len, "%s", text);
        if (n > 0)
            len = std::min(size - 1, len + static_cast<std::size_t>(n));
    };
    add("{\"ok\":true,\"verbs\":[");
    for (std::size_t i = 0; i < count; ++i) {
        add(i == 0 ? "\"" : ",\"");
        add(verbs[i]);
        add("\"");
    }
    add("]}");
    return len;
}

bool ctl_alive(const CtlServer& s, CtlClient client) {
    return client.slot < s.slot_count && s.slots[client.slot].fd.valid() &&
           s.slots[client.slot].gen == client.gen;
}

bool ctl_push(CtlServer& s, CtlClient client, const char* data, std::size_t len) {
    if (!ctl_alive(s, client))
        return false;
    if (!queue(s, client.slot, data, len)) {
        drop(s.slots[client.slot]);
        return false;
    }
    return true;
}

bool ctl_reply(CtlServer& s, CtlClient client, const char* data, std::size_t len) {
    if (!ctl_alive(s, client))
        return false;
    CtlSlot& c = s.slots[client.slot];
    c.later = false;
    if (!ctl_push(s, client, data, len))
        return false;
    if (c.closing && c.out_head == c.out_tail && !has_line(s, client.slot))
        drop(c);
    return true;
}

std::size_t ctl_clients(const CtlServer& s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.slot_count; ++i)
        n += s.slots[i].fd.valid() ? 1 : 0;
    return n;
}

} // namespace base
