// The board's boot script of the web console (board/etc/init.d/S91txweb), run
// on the PC with its board paths moved into a temporary directory: the user
// and group made when missing, its state directory made and mended, txweb
// started from the application directory, started again 1 s after it ends,
// and stopped with its keeper. With it the daemon's (S90txctrl), which makes
// the socket's group before the daemon starts.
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

const std::string kInitDir = std::string(TX_GOLDEN_DIR) + "/../../board/etc/init.d/";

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
        for (const char* d : {"app", "app/bin", "run", "etc", "stubs"})
            ::mkdir(tmp_.file(d).c_str(), 0755);
        for (const char* name : {"S90txctrl", "S91txweb"}) {
            const std::string script = read_file(kInitDir + name);
            ASSERT_FALSE(script.empty()) << kInitDir << name;
            // The board's paths, moved; BusyBox's addgroup and adduser as
            // stubs that write the files the script reads.
            std::string moved = replace_all(script, "/opt/dvr_rdk", tmp_.file("app"));
            moved = replace_all(moved, "/var/run/", tmp_.file("run") + "/");
            // A file for the console: appended to, as the device keeps what came.
            moved = replace_all(moved, ">/dev/console", ">>" + tmp_.file("console"));
            moved = replace_all(moved, "</dev/console", "</dev/null");
            moved = replace_all(moved, "/etc/", tmp_.file("etc") + "/");
            write_file(tmp_.file(name), moved);
        }
        // chown as a stub too: the user is in the moved files only.
        write_script(tmp_.file("stubs/chown"),
                     "echo \"chown $*\" >> " + tmp_.file("chown.log") + "\n");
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

    void TearDown() override {
        (void)init("stop");
        (void)init("stop", "S90txctrl");
    }

    txtest::TxsimResult init(const std::string& verb, const std::string& script = "S91txweb") {
        const std::string path = tmp_.file("stubs") + ":/usr/bin:/bin";
        return txtest::run_program(
            {"/usr/bin/env", "PATH=" + path, "/bin/sh", tmp_.file(script), verb}, 15000);
    }

    int mode_of(const std::string& path) const {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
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

TEST_F(BoardInitWeb, StateDirectoryMadeForTheWebUserAndMended) {
    web("exec sleep 30\n");
    const std::string state = tmp_.file("app/web");
    // Files an older version kept beside the settings move in; a link stays.
    write_file(tmp_.file("app/web-cert.pem"), "old cert");
    ASSERT_EQ(::symlink("/etc/shadow", tmp_.file("app/web-auth").c_str()), 0);
    auto r = init("start");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(mode_of(state), 0700);
    EXPECT_EQ(read_file(tmp_.file("chown.log")), "chown txweb:txctrl " + state + "\n");
    EXPECT_EQ(read_file(state + "/web-cert.pem"), "old cert");
    EXPECT_FALSE(txtest::file_exists(tmp_.file("app/web-cert.pem")));
    EXPECT_EQ(mode_of(state + "/web-auth"), -1);
    ASSERT_EQ(init("stop").status, 0);

    // A loose mode is mended at the next start; only the directory is touched.
    ASSERT_EQ(::chmod(state.c_str(), 0777), 0);
    ASSERT_EQ(::chmod((state + "/web-cert.pem").c_str(), 0644), 0);
    write_file(tmp_.file("app/web-cert.pem"), "older cert");
    r = init("start");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(mode_of(state), 0700);
    EXPECT_EQ(mode_of(state + "/web-cert.pem"), 0644);
    EXPECT_EQ(read_file(state + "/web-cert.pem"), "old cert"); // not moved over
    EXPECT_EQ(read_file(tmp_.file("chown.log")),
              "chown txweb:txctrl " + state + "\nchown txweb:txctrl " + state + "\n");
    ASSERT_EQ(init("stop").status, 0);

    // Something else in its place: not started, nothing chowned.
    for (const bool link : {true, false}) {
        ASSERT_EQ(std::system(("rm -rf '" + state + "'").c_str()), 0);
        if (link)
            ASSERT_EQ(::symlink(tmp_.file("etc").c_str(), state.c_str()), 0);
        else
            write_file(state, "x");
        ::unlink(tmp_.file("chown.log").c_str());
        r = init("start");
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find("is not a directory"), std::string::npos) << r.output;
        EXPECT_FALSE(txtest::file_exists(tmp_.file("run/txweb.pid")));
        EXPECT_FALSE(txtest::file_exists(tmp_.file("chown.log")));
        EXPECT_EQ(mode_of(tmp_.file("etc")), 0755);
    }
}

TEST_F(BoardInitWeb, SocketGroupMadeBeforeTheDaemonStarts) {
    // The daemon gives its socket to the group only if it is there at its
    // start: the stand-in daemon notes whether it was.
    write_script(tmp_.file("app/bin/txctrl"), "if grep -q '^txctrl:' " + tmp_.file("etc/group") +
                                                  "; then g=yes; else g=no; fi\n" +
                                                  "echo \"$g $(pwd)\" >> " + tmp_.file("daemon") +
                                                  "\nexec sleep 30\n");
    auto r = init("start", "S90txctrl");
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(wait_until([&] { return !read_file(tmp_.file("daemon")).empty(); }, 5000));
    EXPECT_EQ(read_file(tmp_.file("daemon")), "yes " + tmp_.file("app") + "\n");
    EXPECT_EQ(read_file(tmp_.file("admin.log")), "addgroup -S txctrl\n");
    EXPECT_EQ(r.output.find("addgroup"), std::string::npos) << r.output; // quietly

    // Made once: neither the restart nor the web console's script adds it again.
    r = init("restart", "S90txctrl");
    ASSERT_EQ(r.status, 0) << r.output;
    web("exec sleep 30\n");
    ASSERT_EQ(init("start").status, 0);
    const std::string admin = read_file(tmp_.file("admin.log"));
    EXPECT_EQ(admin.find("addgroup"), admin.rfind("addgroup")) << admin;
    EXPECT_NE(admin.find("adduser"), std::string::npos) << admin;
    EXPECT_EQ(init("stop", "S90txctrl").status, 0);
}

TEST_F(BoardInitWeb, RefusesWithoutTheProgram) {
    const auto r = init("start");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("not found"), std::string::npos) << r.output;
    EXPECT_FALSE(txtest::file_exists(tmp_.file("run/txweb.pid")));
}

} // namespace
