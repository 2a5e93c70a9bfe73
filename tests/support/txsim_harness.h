#pragma once
// End-to-end tests of the virtual unit: run the launcher with a command inside
// the unit's namespaces, bounded in time, and look at the sandbox's files.
#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/sandbox.h" // read_file, write_file, file_exists

namespace txtest {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

struct TxsimOptions {
    std::string dir;                    // --dir DIR; empty: the launcher picks one
    std::vector<std::string> args;      // further launcher options, before "--"
    std::vector<std::string> cmd;       // CMD ARGS; empty: none
    std::vector<std::string> env;       // "NAME=value" on top of this process's environment
    bool headless = true;               // --headless
    bool no_emulators = true;           // --no-codec --no-peer --no-wifi --no-camera
    uid_t uid = static_cast<uid_t>(-1); // run as this user (root only); -1: as we are
};

// A running launcher: TX_TXSIM with its stdout and stderr in a file. The
// environment it gets has TXSIM_DAEMON, TXSIM_WEB and TXSIM_DIR removed unless
// given.
class Txsim {
public:
    explicit Txsim(const TxsimOptions& opts);
    // Stops a launcher still running: SIGTERM, SIGKILL after a bounded wait.
    ~Txsim();
    Txsim(const Txsim&) = delete;
    Txsim& operator=(const Txsim&) = delete;

    pid_t pid() const { return pid_; }
    // Waits at most timeout_ms for the launcher to end. Returns its exit code
    // (128+N when killed by signal N), or -1 when it is still running.
    int wait(int timeout_ms);
    void signal(int sig) const;
    // Everything it printed so far.
    std::string output() const;

private:
    TempDir out_dir_;
    pid_t pid_ = -1;
    int status_ = -1;
};

struct TxsimResult {
    int status = -1;    // exit code, 128+N for signal N, -1 timed out (then killed)
    std::string output; // the launcher's stdout and stderr
};

// Options for a unit in dir with every emulator in the lab but those args
// leave out (say "--no-camera").
TxsimOptions lab_options(const std::string& dir, const std::vector<std::string>& args = {});

// Runs the launcher to its end, at most timeout_ms.
TxsimResult run_txsim(const TxsimOptions& opts, int timeout_ms = 30000);

// Runs any program (argv[0] a path) with stdin from /dev/null, stdout and stderr
// captured, at most timeout_ms. `prepare` runs in the child before exec (for
// namespaces); a non-zero return ends the child with status 126.
TxsimResult run_program(const std::vector<std::string>& argv, int timeout_ms,
                        const std::function<int()>& prepare = nullptr, const std::string& cwd = "");

// Waits until pred() holds, checking every 20 ms, at most timeout_ms.
bool wait_until(const std::function<bool()>& pred, int timeout_ms);

// Waits until the file holds `text`, at most timeout_ms.
bool wait_for_text(const std::string& path, const std::string& text, int timeout_ms);

// Number of times `text` appears in the file.
std::size_t count_in_file(const std::string& path, const std::string& text);

// Waits until `text` appears in the file more than `seen` times, at most
// timeout_ms.
bool wait_for_another(const std::string& path, const std::string& text, std::size_t seen,
                      int timeout_ms);

// True when a control socket's answer line reports success.
bool answer_ok(const std::string& answer);

// Writes an executable shell script (a stand-in daemon, say) and returns its path.
std::string write_script(const std::string& path, const std::string& body);

// The running test binary, so that it can run itself as the launcher's CMD.
std::string self_exe();

// True while a process with this pid exists (zombies included).
bool pid_exists(pid_t pid);

// The test binary re-run inside the unit ("child mode"): a test runs the
// launcher with child_command(name) and kChildModeVar=name in its environment;
// run_child_mode(), called from a static initialiser of the test file, then
// runs that mode's function instead of the tests and exits with its result.
constexpr char kChildModeVar[] = "TXSIM_TEST_CHILD";

struct ChildMode {
    const char* name;
    int (*run)();
};

bool run_child_mode(const ChildMode* modes, std::size_t count);

std::vector<std::string> child_command();

} // namespace txtest

namespace txtest {

// The console line the daemon prints as it enters its supervision loop: the
// unit is up once it stands in console.log.
constexpr char kLoopReached[] = "----------------2014-11-29.";

// Waits until the unit in dir has reached its supervision loop, at most
// timeout_ms.
bool wait_for_loop(const std::string& dir, int timeout_ms);

// One request line on a control socket of the unit (board.sock, codec.sock,
// ...): its answer line with the line end, "" when none came within 5 s.
std::string sock_request(const std::string& path, const std::string& line);

// Ends a child: SIGTERM, then SIGKILL if it has not ended within grace_ms.
// Its wait status when it ended by itself, -1 otherwise (or for pid <= 0).
int stop_process(pid_t pid, int grace_ms = 2000);

} // namespace txtest
