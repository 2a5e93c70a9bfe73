#pragma once
// The front panel after start-up with the Wi-Fi module's two sides in the
// test: the TCP link (a loopback pair whose unit end is published as the module
// connection) and the address search (a UDP socket on loopback standing for the
// module). Reboots are counted instead of ending the process.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "link/frame_reader.h"
#include "link/qtn_msg.h"
#include "link/search_ip.h"
#include "link/wifi_status.h"
#include "menu/lcdmenu_top.h"
#include "panel_fixture.h"
#include "params/ctrl_sys_param.h"
#include "platform/sim/sim_shell.h"
#include "support/peer_wire.h"
#include "support/search_loopback.h"
#include "support/udp_end.h"
#include "unit/link/qtn_link_fixture.h"

namespace txtest {

using Screen = std::array<std::string, 2>;
using Bytes = std::vector<std::uint8_t>;

// Top menu entries.
enum TopEntry : int {
    kTopWireless = 0,
    kTopNetwork = 1,
    kTopStatus = 5,
    kTopSystem = 6,
};

inline int g_reboots = 0;
inline Screen g_screen_at_reboot;
inline void count_reboot() {
    ++g_reboots;
    g_screen_at_reboot = lcd_screen();
}

// The module's side of the address search: a thread takes every packet the
// unit sends, keeps it for take(), and answers a search when an answer is
// armed, from the port the search went to, as the module does.
class SearchModule {
public:
    SearchModule() : thread_([this] { run(); }) {}
    ~SearchModule() {
        stop_.store(true);
        thread_.join();
    }
    SearchModule(const SearchModule&) = delete;
    SearchModule& operator=(const SearchModule&) = delete;

    std::uint16_t port() const { return end_.port(); }

    // The next packet the unit sent, within ms.
    std::optional<SearchIpPacket> take(int ms = 1000) {
        std::unique_lock<std::mutex> hold(lock_);
        if (!arrived_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return !sent_.empty(); }))
            return std::nullopt;
        const SearchIpPacket p = sent_.front();
        sent_.erase(sent_.begin());
        return p;
    }
    // Every packet waiting, in order.
    std::vector<SearchIpPacket> take_all() {
        std::vector<SearchIpPacket> out;
        for (int i = 0; i < 20; ++i) {
            auto p = take(50);
            if (!p)
                break;
            out.push_back(*p);
        }
        return out;
    }
    // Arms the answer to the unit's next search.
    void answer_next(const char* ip, const char* mask, const char* gw, std::uint32_t mode = 0) {
        SearchIpPacket p{};
        p.cmd = SEARCH_IP_CMD_ANSWER;
        p.ipAddr = ::inet_addr(ip);
        p.netmask = ::inet_addr(mask);
        p.gateway = ::inet_addr(gw);
        p.ipMode = mode;
        std::lock_guard<std::mutex> hold(lock_);
        answer_ = p;
    }

private:
    void run() {
        while (!stop_.load()) {
            pollfd pf{end_.fd(), POLLIN, 0};
            if (::poll(&pf, 1, 20) != 1)
                continue;
            std::uint8_t buf[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(end_.fd(), buf, sizeof buf, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &len);
            if (n != static_cast<ssize_t>(sizeof(SearchIpPacket)))
                continue;
            SearchIpPacket p{};
            std::memcpy(&p, buf, sizeof p);
            std::lock_guard<std::mutex> hold(lock_);
            if (p.cmd == SEARCH_IP_CMD_SEARCH && answer_) {
                (void)::sendto(end_.fd(), &*answer_, sizeof *answer_, 0,
                               reinterpret_cast<const sockaddr*>(&from), sizeof from);
                answer_.reset();
            }
            sent_.push_back(p);
            arrived_.notify_all();
        }
    }

    txtest::UdpEnd end_;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<SearchIpPacket> sent_;
    std::optional<SearchIpPacket> answer_;
    std::atomic<bool> stop_{false};
    std::thread thread_; // last: it uses everything above
};

inline std::string ip_text(std::uint32_t addr) {
    in_addr a{};
    a.s_addr = addr;
    return ::inet_ntoa(a);
}

class MenuBranchTest : public PanelTest {
protected:
    explicit MenuBranchTest(bool virtual_clock = true) : PanelTest(virtual_clock) {}

    void SetUp() override {
        PanelTest::SetUp();
        ASSERT_EQ(iSysParamInit(), 0);
        g_reboots = 0;
        g_screen_at_reboot = {};
        sim::shell_set_reboot_hook(count_reboot);
        txtest::search_on_loopback(search_.port(), 100); // a search nobody answers ends soon
        ASSERT_EQ(SearchIpInit(nullptr), 0);
        vWifiStatusResetState();
        m_menuTop.state->sel = 0;
        m_menuTop.state->cursorRow = 0;
        LcdManager_initialize();
        DisplayManager_init();
        console_.take();
    }
    void TearDown() override {
        vQtnLinkClose();
        vWifiStatusResetState();
        txtest::search_defaults();
        sim::shell_set_reboot_hook(nullptr);
        PanelTest::TearDown();
    }

public:
    // The module connects: its end of a loopback pair is module_.
    void connect_module() {
        vQtnLinkClose();
        platform::Fd unit;
        ASSERT_TRUE(tcp_pair(module_, unit));
        ASSERT_EQ(iQtnLinkPublish(unit.release()), 0);
    }
    // The module answers a status request with this record; the unit's status
    // link takes it in as the status thread does.
    void report(const WifiAllInfo& info) {
        NetFrameBytes f{};
        const std::uint32_t cmd = QTN_CMD_GET_STATUS;
        std::memcpy(f.data(), &NET_MSG_HEADER, 4);
        std::memcpy(f.data() + 4, &cmd, 4);
        std::memcpy(f.data() + WIFI_INFO_FRAME_OFFSET, &info, sizeof info);
        ASSERT_TRUE(send_in_pieces(module_.get(), f.data(), f.size(), {}));
        NetFrameReader reader;
        vNetFrameReaderReset(&reader);
        ASSERT_EQ(iWifiStatusReceive(&reader, Client_socket.load(), 1000), NET_FRAME_READY);
    }

protected:
    // Every frame the unit sent to the module so far.
    std::vector<NetFrameBytes> module_frames() {
        std::vector<NetFrameBytes> out;
        for (int i = 0; i < 20 && module_.valid(); ++i) {
            NetFrameBytes f;
            if (!recv_exact(module_.get(), f.data(), f.size(), 100))
                break;
            out.push_back(f);
        }
        return out;
    }

    // From the home screen into the branch of a top menu entry.
    static void open_branch(int top_entry) {
        press(kSelect);
        press(kDown, top_entry);
        press(kSelect);
    }

    unsigned short stored_u16(int (*get)(unsigned short*)) {
        unsigned short v = 0xFFFF;
        EXPECT_EQ(get(&v), 0);
        return v;
    }
    std::string stored_text(int (*get)(unsigned char**, int), int len = 16) {
        unsigned char buf[32] = {};
        unsigned char* p = buf;
        EXPECT_EQ(get(&p, len), 0);
        return std::string(reinterpret_cast<char*>(buf),
                           ::strnlen(reinterpret_cast<char*>(buf), len));
    }

    // Watches the LCD from another thread while fn runs on this one: every
    // distinct screen with the time it first showed (bounded: 5 ms steps, at
    // most 10 s).
    std::vector<std::pair<Screen, std::chrono::steady_clock::time_point>>
    watch_screens(const std::function<void()>& fn) {
        std::vector<std::pair<Screen, std::chrono::steady_clock::time_point>> seen;
        std::atomic<bool> done{false};
        std::thread watch([&] {
            for (int i = 0; i < 2000 && !done.load(); ++i) {
                Screen s = lcd_screen();
                if (seen.empty() || seen.back().first != s)
                    seen.emplace_back(s, std::chrono::steady_clock::now());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        fn();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        done.store(true);
        watch.join();
        return seen;
    }
    // How long a screen stayed, in ms, as watch_screens saw it; -1 if never.
    static long
    shown_ms(const std::vector<std::pair<Screen, std::chrono::steady_clock::time_point>>& seen,
             const Screen& s) {
        for (std::size_t i = 0; i + 1 < seen.size(); ++i)
            if (seen[i].first == s)
                return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             seen[i + 1].second - seen[i].second)
                                             .count());
        return -1;
    }

    SearchModule search_;
    platform::Fd module_;
};

// A status record as a factory module reports it.
inline WifiAllInfo module_record() {
    WifiAllInfo r{};
    r.connected = 1;
    r.channel = 149;
    r.wifiMode = 2;
    std::strcpy(r.ssid, "yie7438");
    std::strcpy(r.passwd, "472913685");
    std::strcpy(r.region, "US");
    std::strcpy(r.ipAddr, "192.168.98.100");
    std::strcpy(r.netmask, "255.255.255.0");
    const std::uint8_t mac[6] = {0x02, 0x1a, 0x11, 0x98, 0x00, 0x64};
    std::memcpy(r.mac, mac, 6);
    r.wdsEnable = 1;
    r.signal = 45;
    r.snr = 30;
    r.linkSpeed = 300;
    return r;
}

} // namespace txtest
