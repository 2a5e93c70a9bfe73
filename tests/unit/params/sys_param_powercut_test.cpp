// Power cuts during saves. The store runs on a file system modelled in memory
// that knows which data and which directory entries are durable; the power
// goes after any single operation, and the next start must find the settings
// as they were before the save or as the save left them, never the factory
// defaults while a valid copy existed.
#include "support/sys_param_util.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <vector>

namespace {

using ptest::StoreTest;

// What survives a power cut.
enum class Crash {
    LoseUnsynced,      // only fsynced data and fsynced directory entries
    KeepAll,           // everything reached the disk after all
    KeepNamesLoseData, // directory changes (and truncations) did, file data did not
};

const char* crash_name(Crash c) {
    switch (c) {
    case Crash::LoseUnsynced:
        return "lose unsynced";
    case Crash::KeepAll:
        return "keep all";
    case Crash::KeepNamesLoseData:
        return "keep names, lose data";
    }
    return "?";
}

class MemFs {
public:
    struct Inode {
        std::string durable;
        std::string current;
        bool truncated = false; // truncated since the last fsync
        int open_error = 0;     // errno of every open for reading (a failing medium)
    };
    struct Handle {
        int inode;
        std::size_t pos;
    };

    std::vector<Inode> inodes;
    std::map<std::string, int> names_durable;
    std::map<std::string, int> names_current;
    std::map<int, Handle> handles;
    int next_fd = 3;

    long ops = 0;        // operations done since the counter was reset
    long cut_after = -1; // the power goes when this many have been done
    bool powered = true;
    long capacity = -1; // bytes a file may hold (-1: no limit)

    // Counts one operation; false when the power is (or just went) off.
    bool op() {
        if (!powered)
            return false;
        if (cut_after >= 0 && ops >= cut_after) {
            powered = false;
            return false;
        }
        ++ops;
        return true;
    }

    void crash(Crash how) {
        for (Inode& n : inodes) {
            if (how == Crash::KeepAll) {
                n.durable = n.current;
            } else {
                if (how == Crash::KeepNamesLoseData && n.truncated)
                    n.durable.clear();
                n.current = n.durable;
            }
            n.truncated = false;
        }
        if (how == Crash::LoseUnsynced)
            names_current = names_durable;
        else
            names_durable = names_current;
        handles.clear();
        powered = true;
        cut_after = -1;
    }

    // A file as the next reader would see it ("" when there is none).
    std::string file(const std::string& name) const {
        auto it = names_current.find(name);
        return it == names_current.end() ? std::string() : inodes[it->second].current;
    }
    bool exists(const std::string& name) const { return names_current.count(name) != 0; }

    // Both copies of a file changed (as if written and synced long ago).
    void put_durable(const std::string& name, const std::string& data) {
        auto it = names_current.find(name);
        ASSERT_NE(it, names_current.end());
        inodes[it->second].durable = data;
        inodes[it->second].current = data;
    }
    void remove_durable(const std::string& name) {
        names_current.erase(name);
        names_durable.erase(name);
    }
    void fail_opens(const std::string& name, int err) {
        auto it = names_current.find(name);
        ASSERT_NE(it, names_current.end());
        inodes[it->second].open_error = err;
    }
    bool operator==(const MemFs& o) const {
        if (names_current != o.names_current || names_durable != o.names_durable ||
            inodes.size() != o.inodes.size())
            return false;
        for (std::size_t i = 0; i < inodes.size(); ++i)
            if (inodes[i].durable != o.inodes[i].durable ||
                inodes[i].current != o.inodes[i].current)
                return false;
        return true;
    }
};

MemFs g_fs;

int fs_open(const char* path, params::ParamOpenMode mode) {
    if (!g_fs.op())
        return -EIO;
    auto it = g_fs.names_current.find(path);
    int inode;
    if (mode == params::ParamOpenMode::Read) {
        if (it == g_fs.names_current.end())
            return -ENOENT;
        inode = it->second;
        if (g_fs.inodes[inode].open_error != 0)
            return -g_fs.inodes[inode].open_error;
    } else if (it != g_fs.names_current.end()) {
        inode = it->second;
        g_fs.inodes[inode].current.clear();
        g_fs.inodes[inode].truncated = true;
    } else {
        inode = static_cast<int>(g_fs.inodes.size());
        g_fs.inodes.push_back({});
        g_fs.names_current[path] = inode;
    }
    int fd = g_fs.next_fd++;
    g_fs.handles[fd] = {inode, 0};
    return fd;
}

MemFs::Handle* handle(int fd) {
    auto it = g_fs.handles.find(fd);
    return it == g_fs.handles.end() ? nullptr : &it->second;
}

long fs_read(int fd, void* buf, std::size_t len) {
    MemFs::Handle* h = handle(fd);
    if (!g_fs.op() || h == nullptr)
        return -1;
    const std::string& data = g_fs.inodes[h->inode].current;
    std::size_t n = h->pos >= data.size() ? 0 : std::min(len, data.size() - h->pos);
    std::memcpy(buf, data.data() + h->pos, n);
    h->pos += n;
    return static_cast<long>(n);
}

long fs_write(int fd, const void* buf, std::size_t len) {
    MemFs::Handle* h = handle(fd);
    if (!g_fs.op() || h == nullptr)
        return -1;
    std::string& data = g_fs.inodes[h->inode].current;
    if (g_fs.capacity >= 0) {
        long room = g_fs.capacity - static_cast<long>(h->pos);
        if (room <= 0) {
            errno = ENOSPC;
            return -1;
        }
        len = std::min(len, static_cast<std::size_t>(room));
    }
    if (data.size() < h->pos + len)
        data.resize(h->pos + len);
    std::memcpy(&data[h->pos], buf, len);
    h->pos += len;
    return static_cast<long>(len);
}

int fs_stat(int fd, params::ParamStat* st) {
    MemFs::Handle* h = handle(fd);
    if (!g_fs.op() || h == nullptr)
        return -1;
    st->size = static_cast<long>(g_fs.inodes[h->inode].current.size());
    st->regular = true;
    return 0;
}

int fs_fsync(int fd) {
    MemFs::Handle* h = handle(fd);
    if (!g_fs.op() || h == nullptr)
        return -1;
    MemFs::Inode& n = g_fs.inodes[h->inode];
    n.durable = n.current;
    n.truncated = false;
    return 0;
}

int fs_close(int fd) {
    bool ok = g_fs.op();
    g_fs.handles.erase(fd); // the descriptor is gone either way
    return ok ? 0 : -1;
}

int fs_rename(const char* from, const char* to) {
    if (!g_fs.op())
        return -1;
    auto it = g_fs.names_current.find(from);
    if (it == g_fs.names_current.end())
        return -1;
    int inode = it->second;
    g_fs.names_current.erase(it);
    g_fs.names_current[to] = inode;
    return 0;
}

int fs_fsync_dir(const char*) {
    if (!g_fs.op())
        return -1;
    g_fs.names_durable = g_fs.names_current;
    return 0;
}

int fs_unlink(const char* path) {
    if (!g_fs.op())
        return -1;
    return g_fs.names_current.erase(path) == 1 ? 0 : -1;
}

const params::ParamIo kMemIo = {fs_open,  fs_read,   fs_write,     fs_stat,  fs_fsync,
                                fs_close, fs_rename, fs_fsync_dir, fs_unlink};

class PowerCutTest : public StoreTest {
protected:
    PowerCutTest() {
        g_fs = MemFs{};
        params::param_io_set(&kMemIo);
    }

    // Zeroes the record and loads it again, as a fresh start does.
    int restart() {
        std::memset(&g_strSysParam, 0, sizeof g_strSysParam);
        return load();
    }
};

struct Scenario {
    const char* name;
    std::function<void()> prepare;         // on a fresh file system, loaded record
    std::function<void()> run;             // what the power cut interrupts
    bool run_is_load;                      // run() is itself the load at start
    std::function<void()> check = nullptr; // after each start that follows a cut
};

// What a scenario's preparation left for its check.
std::string g_valid_settings; // the settings of the only valid copy
std::string g_damaged;        // an unusable main file that must not vanish

std::vector<Scenario> scenarios() {
    // A used unit: provisioned, several settings away from the factory values,
    // both files written.
    auto used_unit = [] {
        unsigned char ssid[16] = "Stage-Left";
        unsigned char ip[16] = "010.000.000.007";
        ASSERT_EQ(iSetDefaultWirelessSSID_PASSWD(ssid, 16), 0);
        ASSERT_EQ(iSetTallyMode(1), 0);
        ASSERT_EQ(iSetIntercomMicLevel(2), 0);
        ASSERT_EQ(iSetCodecLocalIpAddress(ip, 16), 0);
        ASSERT_EQ(iSaveSysParamToDevice(1), 0);
    };
    return {
        {"setter", used_unit, [] { iSetVideoH264Profile(0); }, false},
        {"text setter", used_unit,
         [] {
             unsigned char ssid[16] = "Another-Net";
             iSetWirelessSSID(ssid, 16);
         },
         false},
        {"return video from the peer (setter, then save with backup)", used_unit,
         [] {
             if (iSetVideoReturnFlag(1) == 0)
                 iSaveSysParamToDevice(1);
         },
         false},
        {"default set", used_unit, [] { vSetDefaultSysParam(1); }, false},
        {"start with a damaged main file",
         [used_unit] {
             used_unit();
             std::string img = g_fs.file("sysconfig");
             img[200] = static_cast<char>(img[200] ^ 0x40);
             g_fs.put_durable("sysconfig", img);
         },
         [] { iSysParamInit(); }, true},
        // An older firmware lost power while writing: the main file is cut
        // short. The backup holds the settings, not the factory defaults.
        {"start with a main file cut short",
         [used_unit] {
             used_unit();
             g_valid_settings = ptest::settings_of(g_fs.file(".sysconfig-bak"));
             g_fs.put_durable("sysconfig", g_fs.file("sysconfig").substr(0, 600));
         },
         [] { iSysParamInit(); }, true,
         [] { EXPECT_EQ(ptest::settings_of(ptest::record_image()), g_valid_settings); }},
        // The main file cannot be opened (a failing medium): the backup is
        // used, and the unreadable file is kept.
        {"start with a main file that cannot be opened",
         [used_unit] {
             used_unit();
             g_valid_settings = ptest::settings_of(g_fs.file(".sysconfig-bak"));
             g_fs.fail_opens("sysconfig", EIO);
         },
         [] { iSysParamInit(); }, true,
         [] {
             EXPECT_EQ(ptest::settings_of(ptest::record_image()), g_valid_settings);
             EXPECT_TRUE(g_fs.exists("sysconfig.bad"));
         }},
        // Nothing valid: the unit starts on the defaults, and the damaged main
        // file survives every cut, as "sysconfig" or as "sysconfig.bad".
        {"start with a damaged main file and no backup",
         [used_unit] {
             used_unit();
             g_damaged = g_fs.file("sysconfig");
             g_damaged[0] = 'X';
             g_fs.put_durable("sysconfig", g_damaged);
             g_fs.remove_durable(".sysconfig-bak");
         },
         [] { iSysParamInit(); }, true,
         [] {
             EXPECT_EQ(ptest::settings_of(ptest::record_image()),
                       ptest::settings_of(ptest::factory_image()));
             EXPECT_EQ(g_fs.file("sysconfig.bad"), g_damaged);
         }},
    };
}

TEST_F(PowerCutTest, EveryCutPointLeavesTheOldOrTheNewSettings) {
    for (const Scenario& s : scenarios()) {
        SCOPED_TRACE(s.name);
        // The state before the operation, as the file system holds it.
        g_fs = MemFs{};
        ASSERT_EQ(restart(), 0);
        ptest::console_of(s.prepare);
        ASSERT_FALSE(HasFatalFailure());
        const MemFs before = g_fs;
        ASSERT_EQ(restart(), 0);
        const std::string old_settings = ptest::settings_of(ptest::record_image());

        // The operation uninterrupted: its result and how many steps it takes.
        g_fs = before;
        g_fs.ops = 0;
        ptest::console_of(s.run);
        const long steps = g_fs.ops;
        const std::string new_settings = ptest::settings_of(ptest::record_image());
        ASSERT_GT(steps, 0);

        for (Crash how : {Crash::LoseUnsynced, Crash::KeepAll, Crash::KeepNamesLoseData}) {
            for (long cut = 0; cut <= steps; ++cut) {
                SCOPED_TRACE(std::string(crash_name(how)) + ", power off after step " +
                             std::to_string(cut) + " of " + std::to_string(steps));
                g_fs = before;
                if (!s.run_is_load) {
                    ASSERT_EQ(restart(), 0);
                }
                g_fs.ops = 0;
                g_fs.cut_after = cut;
                ptest::console_of(s.run);
                g_fs.crash(how);

                std::string out;
                std::memset(&g_strSysParam, 0, sizeof g_strSysParam);
                ASSERT_EQ(load(&out), 0) << out;
                const std::string got = ptest::settings_of(ptest::record_image());
                EXPECT_TRUE(got == old_settings || got == new_settings)
                    << "first difference from the old settings at byte "
                    << 16 + ptest::first_diff(got, old_settings) << "; console:" << out;
                if (cut == steps) {
                    EXPECT_EQ(got, new_settings) << "a finished save is durable";
                }
                if (s.check)
                    s.check();
            }
        }
    }
}

// A main file that exists but cannot be read, and no valid copy besides: the
// load fails and writes nothing at all, since that file may be the only good
// copy. (A missing main file, by contrast, is a first start.)
TEST_F(PowerCutTest, ReadErrorWithoutAValidCopyWritesNothing) {
    const struct {
        const char* name;
        std::function<void()> damage;
    } cases[] = {
        {"main cannot be opened, no backup",
         [] {
             g_fs.fail_opens("sysconfig", EIO);
             g_fs.remove_durable(".sysconfig-bak");
         }},
        {"main cannot be opened, backup damaged",
         [] {
             g_fs.fail_opens("sysconfig", EACCES);
             std::string bak = g_fs.file(".sysconfig-bak");
             bak[500] = static_cast<char>(bak[500] ^ 1);
             g_fs.put_durable(".sysconfig-bak", bak);
         }},
        {"main missing, backup cannot be opened",
         [] {
             g_fs.remove_durable("sysconfig");
             g_fs.fail_opens(".sysconfig-bak", EMFILE);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_fs = MemFs{};
        ASSERT_EQ(restart(), 0);
        c.damage();
        const MemFs before = g_fs;
        EXPECT_EQ(restart(), -1);
        EXPECT_TRUE(g_fs == before) << "the load wrote something";
    }
}

// Each step of a save with backup that can fail is reported, and the save
// returns -1; the record keeps its new value and counter.
TEST_F(PowerCutTest, FailedStepsAreReported) {
    ASSERT_EQ(restart(), 0);
    const struct {
        long cut;
        const char* line;
    } cases[] = {
        {0, "\n\r [host] siSysParamInit: Open sysconfig failed.\n"},
        {1, "\n\r [host] write faile."}, // write
        {2, "\n\r [host] write faile."}, // fsync
        {3, "\n\r [host] write faile."}, // close
        {4, "\n\r [host] write faile."}, // rename
        {5, "\n\r [host] write faile."}, // directory fsync
        {6, "\n\r [host] siSysParamInit: Open .sysconfig-bak failed.\n"},
        {7, "\n\r [host] erase faile."},
        {8, "\n\r [host] erase faile."},
        {9, "\n\r [host] erase faile."},
        {10, "\n\r [host] erase faile."},
        {11, "\n\r [host] erase faile."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cut);
        const std::uint32_t counter = g_strSysParam.strHead.uiSaveCount;
        g_fs.ops = 0;
        g_fs.cut_after = c.cut;
        int rc = 0;
        const std::string out = ptest::console_of([&] { rc = iSaveSysParamToDevice(1); });
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(out, c.line);
        EXPECT_EQ(g_strSysParam.strHead.uiSaveCount, counter + 1);
        g_fs.crash(Crash::KeepAll);
    }
    // Twelve steps in all: with the power on to the end the save succeeds.
    g_fs.ops = 0;
    g_fs.cut_after = 12;
    EXPECT_EQ(ptest::console_of([] { EXPECT_EQ(iSaveSysParamToDevice(1), 0); }), "");
}

// A full disk: the setter fails, the new value stays in memory, and the main
// file on disk is still the last good one.
TEST_F(PowerCutTest, FullDiskKeepsTheLastGoodFile) {
    ASSERT_EQ(restart(), 0);
    const std::string good = g_fs.file("sysconfig");
    g_fs.capacity = 600;
    std::string out = ptest::console_of([] { EXPECT_EQ(iSetTallyMode(1), -1); });
    EXPECT_EQ(out, "\n\r [host] write faile.");
    EXPECT_EQ(g_fs.file("sysconfig"), good);
    EXPECT_FALSE(g_fs.exists("sysconfig.tmp")) << "the partial file is removed";
    unsigned short v = 0;
    EXPECT_EQ(iGetTallyMode(&v), 0);
    EXPECT_EQ(v, 1);

    g_fs.capacity = -1;
    ASSERT_EQ(restart(), 0);
    EXPECT_EQ(iGetTallyMode(&v), 0);
    EXPECT_EQ(v, 0);
}

} // namespace
