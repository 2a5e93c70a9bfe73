// The board's boot script of the web console (board/etc/init.d/S91txweb), run
// on the PC with its board paths moved into a temporary directory: the user
// and group made when missing, txweb started from the application directory,
// started again 1 s after it ends, and stopped with its keeper.
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/txsim_harness.h"

namespace {

using txtest::read_file;
using txtest::TempDir;
using txtest::wait_until;
using txtest::write_file;
using txtest::write_script;

const std::string kScript = std::string(TX_GOLDEN_DIR) + "/../../board/etc/init.d/S91txweb";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::vector<long> numbers(const std::string& text) {
    std::vector<long> v;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        char* end = nullptr;
        const long n = std::strtol(word.c_str(), &end, 10);
        if (end != word.c_str() && *end == '\0')
            v.push_back(n);
    }
    return v;
}

class BoardInitWeb : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string script = read_file(kScript);
        ASSERT_FALSE(script.empty()) << kScript;
        for (const char* d : {"app", "app/bin", "run", "etc", "stubs"})
            ::mkdir(tmp_.file(d).c_str(), 0755);
        // The board's paths, moved; BusyBox's addgroup and adduser as stubs
        // that write the files the script reads.
        std::string moved = replace_all(script, "/opt/dvr_rdk", tmp_.file("app"));
        moved = replace_all(moved, "/var/run/", tmp_.file("run") + "/");
        // A file for the console: appended to, as the device keeps what came.
        moved = replace_all(moved, ">/dev/console", ">>" + tmp_.file("console"));
        moved = replace_all(moved, "/etc/", tmp_.file("etc") + "/");
        write_file(tmp_.file("S91txweb"), moved);
        write_script(tmp_.file("stubs/addgroup"),
                     "echo \"addgroup $*\" >> " + tmp_.file("admin.log") + "\n" +
                         "echo \"$2:x:101:\" >> " + tmp_.file("etc/group") + "\n");
        write_script(tmp_.file("stubs/adduser"),
                     "echo \"adduser $*\" >> " + tmp_.file("admin.log") + "\n" +
                         "for a; do u=$a; done\n" + "echo \"$u:x:101:101::/:/bin/false\" >> " +
                         tmp_.file("etc/passwd") + "\n");
        write_file(tmp_.file("etc/passwd"), "root:x:0:0::/root:/bin/sh\n");
        write_file(tmp_.file("etc/group"), "root:x:0:\n");
    }

    void TearDown() override { (void)init("stop"); }

    txtest::TxsimResult init(const std::string& verb) {
        const std::string path = tmp_.file("stubs") + ":/usr/bin:/bin";
        return txtest::run_program(
            {"/usr/bin/env", "PATH=" + path, "/bin/sh", tmp_.file("S91txweb"), verb}, 15000);
    }

    std::string web(const std::string& body) {
        return write_script(tmp_.file("app/bin/txweb"), body);
    }

    long pid_in(const std::string& file) const { return std::atol(read_file(file).c_str()); }

    TempDir tmp_;
};

TEST_F(BoardInitWeb, StartsAsTheUnitsUserRestartsAfterASecondAndStops) {
    // Ends after a moment each time: the keeper starts it again.
    web("echo \"$$ $(pwd)\" >> " + tmp_.file("starts") + "\nsleep 0.3\nexit 4\n");
    auto r = init("start");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("txweb: started"), std::string::npos) << r.output;
    EXPECT_NE(read_file(tmp_.file("etc/group")).find("txctrl:"), std::string::npos);
    EXPECT_NE(read_file(tmp_.file("etc/passwd")).find("txweb:"), std::string::npos);
    EXPECT_NE(read_file(tmp_.file("admin.log")).find("-G txctrl"), std::string::npos)
        << read_file(tmp_.file("admin.log"));

    ASSERT_TRUE(
        wait_until([&] { return numbers(read_file(tmp_.file("starts"))).size() >= 4; }, 15000))
        << read_file(tmp_.file("starts"));
    EXPECT_NE(read_file(tmp_.file("starts")).find(" " + tmp_.file("app") + "\n"),
              std::string::npos);
    EXPECT_NE(read_file(tmp_.file("console")).find("txweb: ended (status 4); restarting in 1 s"),
              std::string::npos)
        << read_file(tmp_.file("console"));

    // A second start finds it running; the user is made only once.
    r = init("start");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("already running"), std::string::npos) << r.output;
    r = init("restart");
    EXPECT_EQ(r.status, 0) << r.output;
    std::istringstream admin(read_file(tmp_.file("admin.log")));
    int lines = 0;
    for (std::string line; std::getline(admin, line);)
        ++lines;
    EXPECT_EQ(lines, 2);

    const long keeper = pid_in(tmp_.file("run/txweb.pid"));
    ASSERT_GT(keeper, 0);
    r = init("stop");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(txtest::pid_exists(static_cast<pid_t>(keeper)));
    EXPECT_FALSE(txtest::file_exists(tmp_.file("run/txweb.pid")));
    EXPECT_FALSE(txtest::file_exists(tmp_.file("run/txweb.child")));
    const std::size_t starts = numbers(read_file(tmp_.file("starts"))).size();
    ::usleep(1500 * 1000);
    EXPECT_EQ(numbers(read_file(tmp_.file("starts"))).size(), starts); // none after the stop
    EXPECT_EQ(init("stop").status, 0);
}

TEST_F(BoardInitWeb, RestartsNotMoreThanOnceASecond) {
    web("date +%s%N >> " + tmp_.file("starts") + "\nexit 1\n");
    ASSERT_EQ(init("start").status, 0);
    std::vector<long> ms;
    ASSERT_TRUE(wait_until(
        [&] {
            ms.clear();
            std::istringstream in(read_file(tmp_.file("starts")));
            for (long long ns = 0; in >> ns;)
                ms.push_back(static_cast<long>(ns / 1000000));
            return ms.size() >= 3;
        },
        10000));
    for (std::size_t i = 1; i < ms.size(); ++i)
        EXPECT_GE(ms[i] - ms[i - 1], 950) << i;
}

TEST_F(BoardInitWeb, StopKillsAProgramThatIgnoresSigterm) {
    web("trap '' TERM\necho $$ > " + tmp_.file("web.pid") + "\nwhile :; do sleep 0.1; done\n");
    ASSERT_EQ(init("start").status, 0);
    ASSERT_TRUE(wait_until([&] { return pid_in(tmp_.file("web.pid")) > 0; }, 5000));
    const long child = pid_in(tmp_.file("web.pid"));
    const auto r = init("stop");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(wait_until([&] { return !txtest::pid_exists(static_cast<pid_t>(child)); }, 2000));
}

TEST_F(BoardInitWeb, RefusesWithoutTheProgram) {
    const auto r = init("start");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("not found"), std::string::npos) << r.output;
    EXPECT_FALSE(txtest::file_exists(tmp_.file("run/txweb.pid")));
}

} // namespace
