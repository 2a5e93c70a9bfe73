/*
 * Drains up to 100 messages of the codec's type from the server queue without waiting. Each is
 * decoded as a 4-byte native command code and one payload byte. bit_rates keeps only the bytes of
 * the set-bit-rate commands.
 */
#include "support/codec_bit_rates.h"

#include <cstdint>
#include <cstring>
#include <sys/msg.h>

#include "codec/msg_queue.h"
#include "codec/msg_server.h"

namespace txtest {

std::vector<CodecCmd> codec_commands() {
    std::vector<CodecCmd> out;
    struct {
        long mtype;
        std::uint8_t mtext[2048];
    } m{};
    for (int i = 0; i < 100; ++i) {
        if (::msgrcv(iServerMsgId.load(), &m, sizeof m.mtext, MSG_TYPE_TO_CODEC, IPC_NOWAIT) < 0)
            break;
        std::uint32_t code;
        std::memcpy(&code, m.mtext, 4);
        out.emplace_back(code, m.mtext[4]);
    }
    return out;
}

std::vector<int> bit_rates() {
    std::vector<int> out;
    for (const CodecCmd& c : codec_commands())
        if (c.first == CODEC_CMD_SET_ENCODE_BITRATE)
            out.push_back(c.second);
    return out;
}

} // namespace txtest
