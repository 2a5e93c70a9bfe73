// Every file and wire record the unit exchanges, built by the unit's own code
// from fixed inputs and compared byte for byte with a golden file in
// tests/golden/. The PC build and the armhf build check the same files, so a
// record whose layout differs between the two CPUs (a field size, padding,
// alignment, byte order) fails on one of them.
//
// TX_GOLDEN_WRITE=1 in the environment writes the files instead of comparing
// (for a deliberate layout change; review the diff).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "base/main_state.h"
#include "codec/msg_server.h"
#include "core/supervision.h"
#include "link/frame_reader.h"
#include "link/heartbeat.h"
#include "link/peer_msg.h"
#include "link/qtn_msg.h"
#include "link/search_ip.h"
#include "link/tcp_server.h"
#include "link/wifi_status.h"
#include "params/ctrl_sys_param.h"
#include "support/peer_wire.h"
#include "support/sandbox.h"
#include "support/search_loopback.h"
#include "unit/codec/codec_queue_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Maps a record name to its hex file in the directory named by TX_GOLDEN_DIR, for example
// "search_packets" to TX_GOLDEN_DIR/search_packets.hex.
std::string golden_path(const char* name) {
    return std::string(TX_GOLDEN_DIR) + "/" + name + ".hex";
}

// Hex text: pairs of hex digits, any white space between them, '#' starts a
// comment that runs to the end of the line.
bool parse_hex(const std::string& text, Bytes* out) {
    // The output is cleared before parsing, so bytes are never appended to earlier contents; on
    // failure it still holds whatever was parsed before the bad character.
    out->clear();
    // Holds the first digit of a byte while it waits for the second, and is -1 when no digit is
    // pending. Digits pair up across white space, so "7 e" gives the same byte as "7e".
    int high = -1;
    bool comment = false;
    for (char c : text) {
        if (comment) {
            // The comment ends at the newline, and the newline itself is swallowed with it.
            comment = c != '\n';
            continue;
        }
        if (c == '#') {
            comment = true;
        } else if (std::isxdigit(static_cast<unsigned char>(c))) {
            // Turns the hex digit into its value, for example '7' gives 7, and 'B' or 'b' gives
            // 11.
            const int v = std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
            if (high < 0) {
                high = v;
            } else {
                // The pending digit is the high half of the byte, so "7e" becomes (7 << 4) | 14 =
                // 0x7e.
                out->push_back(static_cast<std::uint8_t>(high << 4 | v));
                high = -1;
            }
        } else if (!std::isspace(static_cast<unsigned char>(c))) {
            // Any character that is not a hex digit, white space or comment text rejects the whole
            // file, for example a comma or a 'g'.
            return false;
        }
    }
    // An odd number of digits leaves one pending and fails, so "abc" is rejected rather than read
    // as a single byte.
    return high < 0;
}

// Writes the title as a '#' line, then 16 bytes to a line. The last byte always ends its line, so
// parse_hex reads the text back to the same bytes. An empty vector gives only the title line.
std::string to_hex(const Bytes& b, const char* title) {
    std::string s = std::string("# ") + title + "\n";
    char cell[8];
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Room for two hex digits and the terminating zero.
        std::snprintf(cell, sizeof cell, "%02x", b[i]);
        s += cell;
        s += (i % 16 == 15 || i + 1 == b.size()) ? "\n" : " ";
    }
    return s;
}

// Compares with the golden file `name`; reports the first differing offset.
void expect_golden(const char* name, const char* title, const Bytes& actual) {
    const std::string path = golden_path(name);
    const char* write = std::getenv("TX_GOLDEN_WRITE");
    // Writing happens only when the variable is exactly "1"; any other value still compares.
    if (write != nullptr && std::strcmp(write, "1") == 0) {
        // The file is rewritten from the actual bytes and the test passes without comparing
        // anything.
        txtest::write_file(path, to_hex(actual, title));
        return;
    }
    Bytes want;
    // ASSERT inside this helper ends only the helper; the calling test is still marked failed.
    ASSERT_TRUE(txtest::file_exists(path)) << path;
    ASSERT_TRUE(parse_hex(txtest::read_file(path), &want)) << path << " is not hex text";
    // The sizes are checked first so the loop below never indexes past the end of either vector.
    ASSERT_EQ(actual.size(), want.size()) << name;
    // The loop stops at the first mismatch, so the message gives that offset together with the
    // full actual dump.
    for (std::size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(actual[i], want[i]) << name << ": first difference at byte " << i << "\n"
                                      << to_hex(actual, "actual");
}

// Copies the object's raw bytes, including any padding, so the golden file shows exactly where
// each field sits on this CPU.
template <typename T> Bytes bytes_of(const T& v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

void append(Bytes* to, const Bytes& b) {
    to->insert(to->end(), b.begin(), b.end());
}

Bytes frame_bytes(const NetFrameBytes& f) {
    return Bytes(f.begin(), f.end());
}

// ---- the settings file -------------------------------------------------------

TEST(GoldenBytes, SettingsFileOfAFirstStartHoldsTheFactoryImage) {
    txtest::TempSandbox box;
    // Starts from an all-zero parameter struct, so the factory image does not depend on values
    // left by another test.
    std::memset(&g_strSysParam, 0, sizeof g_strSysParam);
    {
        // The capture is scoped to the init call alone.
        txtest::ConsoleCapture quiet;
        ASSERT_EQ(iSysParamInit(), 0);
    }
    // The file is compared as written on disk, which covers its layout and not only its values.
    const std::string file = txtest::read_file(box.path("sysconfig"));
    expect_golden("sysconfig_factory", "sysconfig after a first start: factory defaults",
                  Bytes(file.begin(), file.end()));
}

// ---- control frames, both links ---------------------------------------------

TEST(GoldenBytes, ControlFramesToThePeerAndTheModule) {
    txtest::TempSandbox box;
    txtest::ConsoleCapture quiet;
    platform::Fd peer, peer_unit, module, module_unit;
    ASSERT_TRUE(txtest::tcp_pair(peer_unit, peer));
    ASSERT_TRUE(txtest::tcp_pair(module, module_unit));
    // release() hands the descriptor to the server, so the local Fd does not close it when it goes
    // out of scope.
    iServerSocket.store(peer_unit.release());
    ASSERT_EQ(iQtnLinkPublish(module_unit.release()), 0);

    const std::uint8_t serial[] = {0x01, 0x7e, 0xff};
    // Value-initialised, so every WDS field not set below is zero in the frame.
    WdsInfo wds{};
    wds.enable = 0;
    const std::uint8_t mac[6] = {0x00, 0x26, 0x86, 0x12, 0xab, 0xcd};
    std::memcpy(wds.mac, mac, sizeof mac);
    // Exactly 16 characters fill the array, with no terminating zero.
    const unsigned char ssid[16] = {'S', 't', 'u', 'd', 'i', 'o', '-', 'L',
                                    'i', 'n', 'k', '-', '0', '7', '-', 'X'};
    ASSERT_EQ(iNetServerMsgStartDecodeProcess(24), 0);
    ASSERT_EQ(iNetServerMsgSetUartData(serial, sizeof serial), 0);
    ASSERT_EQ(iQtnMsgStatusRequest(), 0);
    ASSERT_EQ(iQtnMsgSetDfsChannel(52), 0);
    ASSERT_EQ(iQtnMsgSetSsid(ssid), 0);
    ASSERT_EQ(iQtnMsgSetWds(wds), 0);

    Bytes all;
    NetFrameBytes f{};
    // The two peer frames are read before the four module frames, so the concatenation has a fixed
    // order however the two sockets interleave. Each read waits up to 2000 ms for one whole
    // fixed-size frame.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(txtest::recv_exact(peer.get(), f.data(), f.size(), 2000));
        append(&all, frame_bytes(f));
    }
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(txtest::recv_exact(module.get(), f.data(), f.size(), 2000));
        append(&all, frame_bytes(f));
    }
    (void)iNetServerCloseConnection();
    vQtnLinkClose();
    expect_golden("control_frames",
                  "peer: start decoding 24, serial data 01 7e ff; module: status request, "
                  "DFS channel 52, SSID, WDS on with MAC 00:26:86:12:ab:cd",
                  all);
}

// ---- the address search packet ----------------------------------------------

TEST(GoldenBytes, SearchPacketsOfTheSetCommands) {
    txtest::TempSandbox box;
    txtest::ConsoleCapture quiet;
    std::memset(&g_strSysParam, 0, sizeof g_strSysParam);
    ASSERT_EQ(iSysParamInit(), 0);

    // Binding to port 0 on loopback lets the kernel pick a free port; getsockname then reads it
    // back so the search code can be pointed at it.
    platform::Fd module(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(module.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(module.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    txtest::search_on_loopback(ntohs(a.sin_port));
    ASSERT_EQ(SearchIpInit(nullptr), 0);

    SearchIpPacket info{};
    // inet_addr returns network byte order, so the address bytes in the packet are the same on
    // both CPUs.
    info.ipAddr = ::inet_addr("192.168.98.100");
    info.netmask = ::inet_addr("255.255.255.0");
    info.gateway = ::inet_addr("192.168.98.1");
    ASSERT_EQ(SetIp_sendbuff(info, SEARCH_IP_CMD_SET_IPADDR), 0);
    ASSERT_EQ(SetDefault_sendbuff(), 0);

    Bytes all;
    for (int i = 0; i < 2; ++i) {
        pollfd p{module.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1);
        std::uint8_t buf[256];
        const ssize_t n = ::recv(module.get(), buf, sizeof buf, 0);
        // Each command must arrive as one datagram of exactly the packet's size.
        ASSERT_EQ(n, static_cast<ssize_t>(sizeof(SearchIpPacket)));
        append(&all, Bytes(buf, buf + n));
    }
    txtest::search_defaults();
    expect_golden("search_packets",
                  "from 127.0.0.1: set address 192.168.98.100/255.255.255.0 gw 192.168.98.1; "
                  "factory configuration",
                  all);
}

// ---- the module's status record ---------------------------------------------

WifiAllInfo sample_status() {
    // Value-initialised, so the unused tail of every string field is zero.
    WifiAllInfo w{};
    w.connected = 1;
    w.channel = 149;
    w.wifiMode = 3;
    std::strcpy(w.ssid, "Studio-Link-07");
    std::strcpy(w.passwd, "secret-passphrase");
    std::strcpy(w.region, "EU");
    std::strcpy(w.ipAddr, "192.168.98.100");
    std::strcpy(w.netmask, "255.255.255.0");
    const std::uint8_t mac[6] = {0x00, 0x26, 0x86, 0x01, 0x02, 0x03};
    const std::uint8_t wds_mac[6] = {0x00, 0x26, 0x86, 0x0a, 0x0b, 0x0c};
    std::memcpy(w.mac, mac, sizeof mac);
    w.wdsEnable = 0;
    std::memcpy(w.wdsMac, wds_mac, sizeof wds_mac);
    w.signal = 57;
    // A negative value, so the golden bytes show how the signed field is stored.
    w.snr = -12;
    w.linkSpeed = 300;
    return w;
}

TEST(GoldenBytes, StatusRecordFieldsSitWhereTheModulePutsThem) {
    expect_golden("wifi_status_record",
                  "status record: connected, channel 149, mode 3, SSID, passphrase, region EU, "
                  "addresses, MACs, signal 57, SNR -12, rate 300",
                  bytes_of(sample_status()));
}

TEST(GoldenBytes, StatusAnswerFromTheWireGivesTheRecord) {
    // The module's answer frame carrying the golden record at offset 12, read
    // by the unit's own receive path.
    Bytes record;
    // The record comes from the golden file written by the test above, so the receive path is
    // checked against the same bytes and not against this CPU's own struct layout.
    ASSERT_TRUE(parse_hex(txtest::read_file(golden_path("wifi_status_record")), &record));
    ASSERT_EQ(record.size(), sizeof(WifiAllInfo));
    NetFrameBytes answer = txtest::peer_frame(QTN_CMD_GET_STATUS);
    // The record is placed at the offset the receive path reads it from; the rest of the frame is
    // left as peer_frame built it.
    std::memcpy(answer.data() + WIFI_INFO_FRAME_OFFSET, record.data(), record.size());

    // The status state is reset before and after, so no earlier or later test sees this record.
    vWifiStatusResetState();
    platform::Fd unit, module;
    ASSERT_TRUE(txtest::tcp_pair(unit, module));
    ASSERT_TRUE(platform::send_all(module.get(), answer.data(), answer.size()));
    NetFrameReader reader{};
    ASSERT_EQ(iWifiStatusReceive(&reader, unit.get(), 2000), NET_FRAME_READY);

    WifiAllInfo got{};
    vWifiAllInfoGet(&got);
    const WifiAllInfo want = sample_status();
    EXPECT_EQ(got.connected, want.connected);
    EXPECT_EQ(got.channel, want.channel);
    EXPECT_STREQ(got.ssid, want.ssid);
    EXPECT_STREQ(got.passwd, want.passwd);
    EXPECT_STREQ(got.ipAddr, want.ipAddr);
    EXPECT_STREQ(got.netmask, want.netmask);
    EXPECT_EQ(0, std::memcmp(got.mac, want.mac, sizeof want.mac));
    EXPECT_EQ(got.wdsEnable, want.wdsEnable);
    EXPECT_EQ(0, std::memcmp(got.wdsMac, want.wdsMac, sizeof want.wdsMac));
    EXPECT_EQ(got.signal, want.signal);
    EXPECT_EQ(got.snr, want.snr);
    EXPECT_EQ(got.linkSpeed, want.linkSpeed);
    vWifiStatusResetState();
}

// ---- the codec queue message -------------------------------------------------

class GoldenCodecQueue : public txtest::CodecQueueTest {};

TEST_F(GoldenCodecQueue, CommandMessagesToTheCodecProcess) {
    ASSERT_GE(make_queue(), 0);
    {
        txtest::ConsoleCapture quiet;
        ASSERT_EQ(iServerMsgQidInit(), 0);
    }
    // RS-422 at 115200 (code 3), 7 data bits, even parity, 2 stop bits.
    const std::uint16_t rs422[4] = {3, 1, 2, 1};
    ASSERT_EQ(iMsgQueueStartVideoCapEncProc(24), 0);
    ASSERT_EQ(iMsgQueueSetRS422Param(rs422), 0);

    Bytes all;
    for (int i = 0; i < 2; ++i) {
        txtest::RawMsg m;
        ASSERT_TRUE(recv_raw(made_, MSG_TYPE_TO_CODEC, &m));
        EXPECT_EQ(m.type, MSG_TYPE_TO_CODEC);
        // The whole text is compared, including the unused tail after each command's own fields.
        ASSERT_EQ(m.text.size(), MSG_QUEUE_TEXT_SIZE);
        append(&all, m.text);
    }
    expect_golden("codec_queue_messages",
                  "texts of two type-2 messages: start capture 24; RS-422 115200 7E2", all);
}

// ---- the heartbeat answer ------------------------------------------------------

TEST(GoldenBytes, HeartbeatAnswerCarriesFormatAndBitRate) {
    // The current globals are saved here and restored below, so later tests see their earlier
    // values.
    const int format = m_videoFomat.load();
    const int bit_rate = m_videoBit.load();
    m_videoFomat.store(0x118); // only the low byte travels
    m_videoBit.store(3);
    HeartbeatAnswer a{};
    // Filling with 0xEE makes any byte the builder leaves unwritten, padding included, show up as
    // ee in the golden file.
    std::memset(&a, 0xEE, sizeof a);
    vHeartbeatBuildAnswer(&a);
    m_videoFomat.store(format);
    m_videoBit.store(bit_rate);
    expect_golden("heartbeat_answer", "heartbeat answer: format 0x18, bit rate 3", bytes_of(a));
}

} // namespace
