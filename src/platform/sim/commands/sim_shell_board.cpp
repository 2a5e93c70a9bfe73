// Emulated board commands that act on the sandbox: sync, touch, reboot and the
// launch line of the codec process.
#include "platform/console.h"
#include "platform/paths.h"
#include "platform/sim/sandbox.h"
#include "platform/sim/sim_shell.h"

#include <array>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fd.h"

// The spawned codec process gets this process's environment through environ.
extern char** environ;

namespace sim {
namespace {

// A null hook makes shell_reboot end the process. The hook is atomic, so it can be set and read
// from different threads.
std::atomic<RebootHook> g_reboot_hook{nullptr};

// Background programs the shell started; reaped when they end so no zombie stays.
std::mutex g_child_lock;
// A slot holding 0 is free, and remember_child fills the first slot that is 0 or negative.
std::array<pid_t, 8> g_children{};

// Polls each remembered child with WNOHANG, so it never blocks. A child that has ended is
// collected and its slot cleared. It runs at the start of each launch, so finished background
// programs are reaped then.
void reap_children() {
    std::lock_guard<std::mutex> hold(g_child_lock);
    for (pid_t& pid : g_children) {
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == pid)
            pid = 0;
    }
}

void remember_child(pid_t child) {
    std::lock_guard<std::mutex> hold(g_child_lock);
    for (pid_t& pid : g_children) {
        if (pid <= 0) {
            pid = child;
            return;
        }
    }
}

} // namespace

void shell_set_reboot_hook(RebootHook hook) {
    g_reboot_hook.store(hook);
}

int shell_sync(const ShellArgs&) {
    // The directory is opened only to name its filesystem, and syncfs flushes that whole
    // filesystem. If the open fails, nothing is flushed and the command still returns 0.
    platform::Fd dir(::open(sandbox_dir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid())
        ::syncfs(dir.get());
    return 0;
}

// Creates each named file with mode 0644 (before umask), or sets its access and modification times
// to now, since futimens is given null times. A failing operand sets status 1, and the loop still
// goes on to the rest.
int shell_touch(const ShellArgs& a) {
    int status = 0;
    for (int i = 1; i < a.argc; ++i) {
        char path[platform::kPathMax];
        if (platform::path_resolve(a.argv[i], path, sizeof path) == nullptr) {
            status = shell_status(1);
            continue;
        }
        platform::Fd fd(::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644));
        if (!fd.valid() || ::futimens(fd.get(), nullptr) != 0)
            status = shell_status(1);
    }
    // Without any operand the command fails, even though nothing was tried.
    return a.argc < 2 ? shell_status(1) : status;
}

// With a hook installed, the hook is called and the command returns 0. Otherwise the sandbox
// filesystem is flushed and _exit ends the process at once, with no atexit handlers and no stdio
// flush.
int shell_reboot(const ShellArgs&) {
    if (RebootHook hook = g_reboot_hook.load()) {
        hook();
        return 0;
    }
    platform::console_printf("\n\r [sim] reboot: power cycle\n");
    ShellArgs none;
    shell_sync(none);
    ::_exit(kRebootExitStatus);
}

// 127 is returned when the program cannot be named or is not executable, and 126 when the spawn
// fails.
int shell_codec_launch(const ShellArgs& a) {
    reap_children();
    char prog[300];
    if (sandbox_file("bin/dvr_rdk_demo_mcfw_api.out", prog, sizeof prog) == nullptr)
        return shell_status(127);
    if (::access(prog, X_OK) != 0)
        return shell_status(127); // as the shell says "not found"

    // The array is zero-filled, so the entry after the last argument is the null that ends argv.
    char* argv[ShellArgs::kMaxArgs + 1] = {};
    argv[0] = prog;
    for (int i = 1; i < a.argc; ++i)
        argv[i] = const_cast<char*>(a.argv[i]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only the child starts in the sandbox directory; the shell's own working directory is
    // unchanged.
    posix_spawn_file_actions_addchdir_np(&actions, sandbox_dir());
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, prog, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return shell_status(126);
    // A background launch records the pid for a later reap and returns 0 at once.
    if (a.background) {
        remember_child(pid);
        return 0;
    }
    int status = 0;
    // A foreground launch blocks until the child ends and returns the raw wait status. It returns
    // -1 if waitpid fails.
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}

} // namespace sim
