// Each event of the journal produced by its real cause in the virtual unit,
// read back from board.sock's `events` and `alarms`: a table of causes driven
// through board.sock, the emulators' sockets and the settings files, each with
// the event it must leave and the alarm it must set or clear. The rows run in
// order on one unit, each cause acting on the state the rows before left.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <vector>

#include "codec/msg_queue.h"
#include "platform/fd.h"
#include "support/board_journal.h"
#include "support/txsim_harness.h"

namespace {

using json = nlohmann::json;
using txtest::answer_ok;
using txtest::read_file;
using txtest::sock_request;

constexpr int kUpMs = 30000;
constexpr int kEventMs = 15000;
constexpr int kLossMs = 45000; // the heartbeat's 25 s and the passes around it

// Every event of the unit's current run after since, oldest first (all pages).
std::vector<json> unit_events(const std::string& board, std::uint32_t since) {
    std::vector<json> out;
    for (const json& e : txtest::board_events(board, since))
        if (e.value("boot", 1) == 0)
            out.push_back(e);
    return out;
}

bool unit_has_event(const std::string& board, std::uint32_t since, const char* code) {
    for (const json& e : unit_events(board, since))
        if (e.value("code", "") == code)
            return true;
    return false;
}

enum class Alarm { Any, Set, Clear };

struct Row {
    const char* cause; // what the row does, for the failure message
    std::function<bool()> act;
    const char* code;  // the event it must leave (after the row started)
    const char* text;  // its text, "" for any
    int value;         // value[1] it must carry, -1 for any
    const char* alarm; // alarm it acts on, nullptr none
    Alarm state;       // what the alarm must be after it
    int wait_ms = kEventMs;
};

class JournalEvents : public ::testing::Test {
protected:
    void SetUp() override {
        txtest::TxsimOptions o;
        o.dir = tmp_.file("unit");
        o.no_emulators = false;
        o.args = {"--no-camera"};
        dir_ = o.dir;
        run_ = std::make_unique<txtest::Txsim>(o);
        ASSERT_TRUE(txtest::wait_for_loop(dir_, kUpMs)) << run_->output();
        ASSERT_TRUE(txtest::wait_for_text(file("peer.log"), "rx 187 ServerHello", kUpMs))
            << read_file(file("peer.log"));
    }
    std::string file(const std::string& rel) const { return dir_ + "/" + rel; }
    bool ask(const char* sock, const std::string& line) const {
        const std::string a = sock_request(file(sock), line);
        EXPECT_TRUE(answer_ok(a)) << sock << ": " << line << " -> " << a;
        return answer_ok(a);
    }

    // Every event of this run after since, oldest first (all pages).
    std::vector<json> events_after(std::uint32_t since) const {
        return unit_events(file("board.sock"), since);
    }
    std::uint32_t last_seq() const {
        const json a = json::parse(sock_request(file("board.sock"), "alarms"), nullptr, false);
        return a.is_object() ? a.value("last", 0u) : 0u;
    }
    bool alarm_active(const std::string& name) const {
        const json a = json::parse(sock_request(file("board.sock"), "alarms"), nullptr, false);
        if (!a.is_object())
            return false;
        for (const json& x : a["alarms"])
            if (x.value("name", "") == name)
                return true;
        return false;
    }
    static bool matches(const json& e, const Row& r) {
        return e.value("code", "") == r.code &&
               (r.text[0] == '\0' || e.value("text", "") == r.text) &&
               (r.value < 0 || (e["values"].is_array() && e["values"][1] == r.value));
    }
    std::string dump_after(std::uint32_t since) const {
        std::string s;
        for (const json& e : events_after(since))
            s += e.dump() + "\n";
        return s;
    }

    // Runs the rows in order: each cause, then its event after the point the
    // row started, then its alarm. A row without a cause of its own looks for
    // a further event of the row before's cause.
    void run(const std::vector<Row>& rows) {
        std::uint32_t since = 0;
        for (const Row& r : rows) {
            SCOPED_TRACE(r.cause);
            if (r.act) {
                since = last_seq();
                ASSERT_TRUE(r.act());
            }
            const bool seen = txtest::wait_until(
                [&] {
                    for (const json& e : events_after(since))
                        if (matches(e, r))
                            return true;
                    return false;
                },
                r.wait_ms);
            EXPECT_TRUE(seen) << r.code << " " << r.text << " after " << since << ":\n"
                              << dump_after(since);
            if (r.alarm != nullptr && r.state != Alarm::Any) {
                const bool want = r.state == Alarm::Set;
                EXPECT_TRUE(
                    txtest::wait_until([&] { return alarm_active(r.alarm) == want; }, kEventMs))
                    << r.alarm << " should be " << (want ? "active" : "clear") << ": "
                    << sock_request(file("board.sock"), "alarms");
            }
        }
    }
    // Presses on the front panel, each answered once its screen is drawn.
    bool presses(std::initializer_list<const char*> buttons) const {
        for (const char* b : buttons)
            if (!answer_ok(sock_request(file("board.sock"), std::string("press ") + b)))
                return false;
        return true;
    }
    // Up until the LCD shows text (the lists keep their last position).
    bool up_until(const char* text) const {
        for (int i = 0; i < 10; ++i) {
            if (sock_request(file("board.sock"), "lcd").find(text) != std::string::npos)
                return true;
            if (!presses({"up"}))
                return false;
        }
        return false;
    }

    // How many times code appeared after since.
    std::size_t count_after(std::uint32_t since, const std::string& code) const {
        std::size_t n = 0;
        for (const json& e : events_after(since))
            n += e.value("code", "") == code ? 1 : 0;
        return n;
    }

    txtest::TempDir tmp_;
    std::string dir_;
    std::unique_ptr<txtest::Txsim> run_;
    platform::Fd camera_; // the camera's end of the serial line, when a row opens it
};

TEST_F(JournalEvents, EachCauseLeavesItsEventAndItsAlarm) {
    auto board = [this](std::string line) {
        return [this, line] { return ask("board.sock", line); };
    };
    auto peer = [this](std::string line) {
        return [this, line] { return ask("peer.sock", line); };
    };
    auto wifi = [this](std::string line) {
        return [this, line] { return ask("wifi.sock", line); };
    };
    auto both = [](std::function<bool()> a, std::function<bool()> b) {
        return [a, b] { return a() && b(); };
    };
    const std::function<bool()> none;

    // From the start: the peer came, the input is absent.
    ASSERT_EQ(count_after(0, "peer_connected"), 1u) << dump_after(0);
    EXPECT_TRUE(alarm_active("no_input")) << sock_request(file("board.sock"), "alarms");
    EXPECT_FALSE(alarm_active("peer_lost"));
    EXPECT_FALSE(alarm_active("module_down"));
    EXPECT_FALSE(alarm_active("settings_defaults")) << "a first start has lost nothing";

    run({
        // Input and encoder.
        {"an input appears", board("sdi 12"), "input_format", "", 12, "no_input", Alarm::Clear},
        {"the encoder starts for it", none, "encoder_started", "", -1, nullptr, Alarm::Any},
        {"another format", board("sdi 24"), "input_format", "", 24, nullptr, Alarm::Any},
        {"the encoder restarts for it", none, "encoder_restarted", "", -1, nullptr, Alarm::Any},
        {"the input goes", board("sdi none"), "no_input", "", -1, "no_input", Alarm::Set},
        {"it comes back", board("sdi 24"), "input_format", "", 24, "no_input", Alarm::Clear},

        // The peer's connection.
        {"the peer closes its connection", peer("tcp drop"), "peer_lost", "close", -1, "peer_lost",
         Alarm::Set},
        {"the peer connects again", peer("tcp connect"), "peer_connected", "", -1, "peer_lost",
         Alarm::Clear},
        {"the peer asks for a new connection (command 5)", peer("reconnect"), "peer_lost",
         "reconnect", -1, "peer_lost", Alarm::Set},
        {"... and makes it", peer("tcp connect"), "peer_connected", "", -1, "peer_lost",
         Alarm::Clear},

        // The Wi-Fi module: signal, channel, its link, its restart.
        {"the signal falls to 2 bars", wifi("signal 20"), "bars_crossing", "", 2, nullptr,
         Alarm::Any},
        {"AUTO follows the bars", none, "bit_rate_change", "auto", 1, nullptr, Alarm::Any},
        {"the module moves to channel 40", wifi("channel 40"), "channel_change", "", 40, nullptr,
         Alarm::Any},
        {"the module drops the status link", wifi("drop"), "module_link_down", "", -1, nullptr,
         Alarm::Any},
        {"the link is made again at once", none, "module_link_up", "", -1, "module_down",
         Alarm::Clear},
        {"the module restarts: 5 s without its port", wifi("restart 5"), "module_link_down", "", -1,
         "module_down", Alarm::Set},
        {"... and is seen back", none, "module_restart", "", -1, "module_down", Alarm::Clear},

        // Saves failing on the flash, and saving again.
        {"a change while the flash fails", both(board("flash fail write"), peer("return-video 1")),
         "settings_save_failed", "", -1, "save_failing", Alarm::Set},
        {"a change once the flash works", both(board("flash fail off"), peer("return-video 0")),
         "settings_saved", "", -1, "save_failing", Alarm::Clear},

        // The heartbeat lost and back, the peer taken for lost with it.
        {"the peer goes silent", both(peer("heartbeat off"), peer("tcp abandon")), "heartbeat_lost",
         "", -1, nullptr, Alarm::Any, kLossMs},
        {"... its connection is taken for lost", none, "peer_lost", "timeout", -1, "peer_lost",
         Alarm::Set},
        {"the heartbeat comes back, the peer connects",
         both(peer("heartbeat on"), peer("tcp connect")), "heartbeat_back", "", -1, nullptr,
         Alarm::Any},
        {"... its connection served", none, "peer_connected", "", -1, "peer_lost", Alarm::Clear},

        // Through the menus: the bit rate, then an input it cannot carry, the
        // DFS code while the module ignores orders, a damaged update.
        {"the video bit rate one step left in the menu (25 Mbps)",
         [&] {
             return presses({"select"}) && up_until(".Wireless setup") &&
                    presses({"down", "down", "select"}) && up_until(".H.264 profile") &&
                    presses({"down", "select", "left", "select", "exit", "exit"});
         },
         "bit_rate_change", "menu", 4, nullptr, Alarm::Any},
        {"an SD input at 25 Mbps", board("sdi 2"), "encoder_refused", "sd bit rate", 4, nullptr,
         Alarm::Any},
        {"DFS chosen while the module stays on 40",
         both(wifi("obey off"),
              [&] {
                  return presses({"select"}) && up_until(".Wireless setup") &&
                         presses({"select"}) && up_until(".Channel freq") &&
                         presses({"select", "right", "right", "right", "right", "select", "exit",
                                  "exit"});
              }),
         "dfs_order", "", -1, nullptr, Alarm::Any},
        {"a firmware update with a kernel file that is no image",
         [&] {
             (void)::mkdir(file("root/tmp").c_str(), 0755);
             txtest::write_file(file("root/tmp/uImage_DM810X_BCH_120_DVR"), std::string(9000, 'k'));
             return presses({"select", "up", "up", "up", "up", "up", "up", "down", "down", "down",
                             "down", "down", "down", "select", "down", "select", "left"}) &&
                    answer_ok(sock_request(file("board.sock"), "press select nowait"));
         },
         "update_refused", "kernel: bad magic", -1, nullptr, Alarm::Any},

        // The camera's end of the serial line open but not read: the peer's
        // serial bytes fill it until a write runs out of time.
        {"a camera that stops reading",
         [&] {
             camera_.reset(::open(file("camera.tty").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
             if (!camera_.valid())
                 return false;
             std::string frame = "serial";
             for (int i = 0; i < 250; ++i)
                 frame += i % 2 != 0 ? " a5" : " 5a";
             const std::uint32_t from = last_seq();
             for (int sent = 0; sent < 2000 && count_after(from, "serial_bytes_dropped") == 0;) {
                 for (int i = 0; i < 50; ++i, ++sent)
                     (void)sock_request(file("peer.sock"), frame);
             }
             return true;
         },
         "serial_bytes_dropped", "", -1, nullptr, Alarm::Any},
    });

    // Once per change: the rows above left one of each, not one per pass or
    // per report.
    EXPECT_EQ(count_after(0, "module_restart"), 1u) << dump_after(0);
    EXPECT_EQ(count_after(0, "heartbeat_lost"), 1u) << dump_after(0);
    EXPECT_EQ(count_after(0, "settings_save_failed"), 1u) << dump_after(0);
    EXPECT_EQ(count_after(0, "no_input"), 2u) << dump_after(0);
}

TEST_F(JournalEvents, DamagedSettingsFilesAreToldAfterTheStartThatFoundThem) {
    const std::string good = read_file(file("sysconfig"));
    ASSERT_EQ(good.size(), 1024u);
    std::string damaged = good;
    damaged[100] = static_cast<char>(damaged[100] ^ 0x5A); // checksum no longer fits

    struct Case {
        const char* name;
        std::string main, backup;
        std::vector<const char*> codes; // events after the start, in any order
        bool defaults_alarm;
    } const cases[] = {
        {"main damaged, backup good",
         damaged,
         good,
         {"settings_from_backup", "settings_bad_kept"},
         false},
        {"both damaged", damaged, damaged, {"settings_bad_kept", "settings_defaults"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(answer_ok(sock_request(file("txsim.sock"), "power off")));
        txtest::write_file(file("sysconfig"), c.main);
        txtest::write_file(file(".sysconfig-bak"), c.backup);
        ASSERT_TRUE(answer_ok(sock_request(file("txsim.sock"), "power on")));
        ASSERT_TRUE(txtest::wait_until(
            [&] { return answer_ok(sock_request(file("board.sock"), "ping")); }, kUpMs));
        for (const char* code : c.codes)
            EXPECT_TRUE(txtest::wait_until([&] { return count_after(0, code) == 1; }, kEventMs))
                << code << ":\n"
                << dump_after(0);
        EXPECT_EQ(alarm_active("settings_defaults"), c.defaults_alarm)
            << sock_request(file("board.sock"), "alarms");
    }
    // A change made now is chosen settings: the defaults alarm clears. The
    // peer makes it once it is connected to the restarted unit.
    if (!txtest::wait_until([&] { return count_after(0, "peer_connected") > 0; }, kEventMs))
        (void)sock_request(file("peer.sock"), "tcp connect");
    ASSERT_TRUE(txtest::wait_until([&] { return count_after(0, "peer_connected") > 0; }, kUpMs))
        << dump_after(0);
    const std::uint32_t since = last_seq();
    ASSERT_TRUE(answer_ok(sock_request(file("peer.sock"), "return-video 1")));
    EXPECT_TRUE(txtest::wait_until([&] { return count_after(since, "settings_configured") == 1; },
                                   kEventMs))
        << dump_after(since);
    EXPECT_FALSE(alarm_active("settings_defaults")) << sock_request(file("board.sock"), "alarms");
}

// ---- the codec queue, from inside the unit's IPC namespace -------------------

struct QueueMsg {
    long mtype;
    unsigned char mtext[MSG_QUEUE_TEXT_SIZE];
};

bool send_request(int qid, std::uint32_t code) {
    QueueMsg m{};
    m.mtype = MSG_TYPE_FROM_CODEC;
    std::memcpy(m.mtext, &code, sizeof code);
    return ::msgsnd(qid, &m, sizeof m.mtext, IPC_NOWAIT) == 0;
}

// The test stands for the codec process: it removes the queue (the unit's
// listener attaches a new one), then takes half the new one with messages
// nobody reads and asks twice (the answers find no room and are given up).
// What the journal said goes into DIR/journal_queue_probe.txt.
int child_codec_queue() {
    const std::string dir = std::getenv("TXSIM_DIR") != nullptr ? std::getenv("TXSIM_DIR") : ".";
    const std::string board = dir + "/board.sock";
    if (!txtest::wait_for_loop(dir, kUpMs))
        return 90;
    std::string out;
    const key_t key = ::ftok((dir + "/root/var/msgqueue").c_str(), MSG_QUEUE_KEY_ID);
    const int old_id = ::msgget(key, 0);
    const json first = json::parse(sock_request(board, "alarms"), nullptr, false);
    const std::uint32_t since = first.is_object() ? first.value("last", 0u) : 0u;
    out += "removed=" + std::to_string(::msgctl(old_id, IPC_RMID, nullptr) == 0) + "\n";
    int new_id = -1;
    (void)txtest::wait_until(
        [&] {
            new_id = ::msgget(key, 0);
            return new_id >= 0 && new_id != old_id;
        },
        kEventMs);
    out += "reattached=" +
           std::to_string(txtest::wait_until(
               [&] { return unit_has_event(board, since, "codec_queue_reattached"); }, kEventMs)) +
           "\n";

    msqid_ds ds{};
    bool filled = new_id >= 0 && ::msgctl(new_id, IPC_STAT, &ds) == 0;
    QueueMsg junk{};
    junk.mtype = MSG_TYPE_TO_CODEC;
    for (std::size_t i = 0; filled && i < ds.msg_qbytes / 2 / MSG_QUEUE_TEXT_SIZE; ++i)
        filled = ::msgsnd(new_id, &junk, sizeof junk.mtext, IPC_NOWAIT) == 0;
    out += "half_full=" + std::to_string(filled) + "\n";
    out += "asked=" + std::to_string(send_request(new_id, 3) && send_request(new_id, 5)) + "\n";
    out += "dropped=" +
           std::to_string(txtest::wait_until(
               [&] { return unit_has_event(board, since, "codec_answers_dropped"); }, kEventMs)) +
           "\n";
    txtest::write_file(dir + "/journal_queue_probe.txt", out);
    return 0;
}

constexpr txtest::ChildMode kChildModes[] = {{"codec_queue", child_codec_queue}};
const bool g_child = txtest::run_child_mode(kChildModes, std::size(kChildModes));

TEST(JournalCodecQueue, RemovedQueueAndAnswersWithoutRoomAreTold) {
    (void)g_child;
    txtest::TempDir tmp;
    txtest::TxsimOptions o;
    o.dir = tmp.file("unit");
    o.no_emulators = false;
    o.args = {"--no-camera", "--no-codec", "--no-peer"};
    o.cmd = txtest::child_command();
    o.env = {std::string(txtest::kChildModeVar) + "=codec_queue"};
    const auto r = txtest::run_txsim(o, 120000);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string probe = read_file(o.dir + "/journal_queue_probe.txt");
    for (const char* key : {"removed", "reattached", "half_full", "asked", "dropped"})
        EXPECT_NE(probe.find(std::string(key) + "=1\n"), std::string::npos)
            << key << "\n"
            << probe << read_file(o.dir + "/console.log");
}

} // namespace
