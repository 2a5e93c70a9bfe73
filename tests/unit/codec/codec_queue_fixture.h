#pragma once
// A fresh sandbox per test, and raw access to the codec queue so that tests see
// exactly what travels on it (sizes, types, every byte), not what the module's
// own receive functions make of it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <vector>

#include "codec/msg_queue.h"
#include "platform/platform.h"
#include "support/sandbox.h"

namespace txtest {

struct RawMsg {
    long type = 0;
    std::vector<std::uint8_t> text; // as received: its length is the text size
};

// Number of times `what` stands in `text`.
inline std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

class CodecQueueTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (int id : {iServerMsgId.load(), iClientMsgId.load(), made_})
            if (id >= 0)
                ::msgctl(id, IPC_RMID, nullptr);
        iServerMsgId.store(-1);
        iClientMsgId.store(-1);
    }

    key_t key() const { return ::ftok(box_.path("root/var/msgqueue").c_str(), MSG_QUEUE_KEY_ID); }

    // Creates the queue as the codec process would, before the unit does.
    int make_queue() {
        write_file(box_.path("root/var/msgqueue"), "");
        made_ = ::msgget(key(), IPC_CREAT | 0600);
        return made_;
    }

    // Waits up to timeout_ms for a message of `type` on queue qid.
    static bool recv_raw(int qid, long type, RawMsg* out, int timeout_ms = 2000) {
        struct {
            long mtype;
            std::uint8_t mtext[2048];
        } m{};
        for (int waited = 0; waited <= timeout_ms; waited += 2) {
            ssize_t n = ::msgrcv(qid, &m, sizeof m.mtext, type, IPC_NOWAIT);
            if (n >= 0) {
                out->type = m.mtype;
                out->text.assign(m.mtext, m.mtext + n);
                return true;
            }
            if (errno != ENOMSG)
                return false;
            platform::sleep_us(2000);
        }
        return false;
    }

    static int send_raw(int qid, long type, const std::vector<std::uint8_t>& text) {
        struct {
            long mtype;
            std::uint8_t mtext[2048];
        } m{};
        m.mtype = type;
        std::memcpy(m.mtext, text.data(), text.size());
        return ::msgsnd(qid, &m, text.size(), IPC_NOWAIT);
    }

    // A 516-byte text holding a record with `code` and the given payload.
    static std::vector<std::uint8_t> text_of(std::uint32_t code,
                                             const std::vector<std::uint8_t>& payload = {}) {
        std::vector<std::uint8_t> t(MSG_QUEUE_TEXT_SIZE, 0);
        std::memcpy(t.data(), &code, 4);
        std::copy(payload.begin(), payload.end(), t.begin() + 4);
        return t;
    }

    static std::size_t queued(int qid) {
        msqid_ds ds{};
        return ::msgctl(qid, IPC_STAT, &ds) == 0 ? ds.msg_qnum : 0;
    }

    TempSandbox box_;
    int made_ = -1;
};

} // namespace txtest
