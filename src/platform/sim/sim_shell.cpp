// Virtual unit's shell seam: every line is appended verbatim to shell.log in the
// sandbox; the commands of the table below are emulated inside the sandbox and
// everything else is only recorded. Nothing here ever runs a host command.
#include "platform/sim/sim_shell.h"
#include "platform/shell.h"
#include "platform/sim/sandbox.h"

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "platform/console.h"
#include "platform/fd.h"

namespace sim {
namespace {

struct Emulation {
    const char* name;
    ShellEmulation run;
};

constexpr Emulation kEmulations[] = {
    {"sync", shell_sync},
    {"touch", shell_touch},
    {"reboot", shell_reboot},
    {"./bin/dvr_rdk_demo_mcfw_api.out", shell_codec_launch},
    {"amixer-volume", shell_amixer_volume},
    {"flash_eraseall", shell_flash_eraseall},
    {"nandwrite", shell_nandwrite},
    {"tar", shell_tar},
};

std::mutex g_log_lock;
std::atomic<ShellHook> g_hook{nullptr};

// Name of the command made to fail by a test (a string literal or another
// string that outlives its use), or nullptr.
std::atomic<const char*> g_failing{nullptr};

void record(const char* cmdline) {
    char path[300];
    if (sandbox_file("shell.log", path, sizeof path) == nullptr)
        return;
    std::lock_guard<std::mutex> hold(g_log_lock);
    platform::Fd fd(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd.valid())
        return;
    // One write per line, so concurrent callers never interleave.
    char line[600];
    std::size_t len = std::strlen(cmdline);
    if (len > sizeof line - 1)
        len = sizeof line - 1;
    std::memcpy(line, cmdline, len);
    line[len] = '\n';
    (void)!::write(fd.get(), line, len + 1);
}

void split(char* text, ShellArgs& a) {
    char* save = nullptr;
    for (char* tok = ::strtok_r(text, " \t\r\n", &save); tok != nullptr;
         tok = ::strtok_r(nullptr, " \t\r\n", &save)) {
        if (a.argc == ShellArgs::kMaxArgs)
            break;
        a.argv[a.argc++] = tok;
    }
    if (a.argc > 0 && std::strcmp(a.argv[a.argc - 1], "&") == 0) {
        a.background = true;
        a.argv[--a.argc] = nullptr;
    }
}

int dispatch(const char* cmdline, platform::ShellLineSplitter* out) {
    if (cmdline == nullptr)
        return -1;
    record(cmdline);
    if (ShellHook hook = g_hook.load())
        hook(cmdline);

    char text[512];
    std::size_t len = std::strlen(cmdline);
    if (len >= sizeof text)
        return shell_status(1);
    std::memcpy(text, cmdline, len + 1);
    ShellArgs args;
    args.out = out;
    split(text, args);
    if (args.argc == 0)
        return 0;
    if (const char* failing = g_failing.load();
        failing != nullptr && std::strcmp(args.argv[0], failing) == 0)
        return shell_status(1);
    for (const auto& e : kEmulations) {
        if (std::strcmp(args.argv[0], e.name) == 0)
            return e.run(args);
    }
    return 0; // recorded only (ifconfig, route, ...)
}

} // namespace

void shell_set_hook(ShellHook hook) {
    g_hook.store(hook);
}

void shell_set_failing(const char* name) {
    g_failing.store(name);
}

void shell_write(const ShellArgs& a, const char* data, std::size_t len) {
    if (a.out != nullptr)
        a.out->feed(data, len);
    else
        platform::console_write(data, len);
}

} // namespace sim

namespace platform {

int shell_run(const char* cmdline) {
    return sim::dispatch(cmdline, nullptr);
}

int shell_capture(const char* cmdline, ShellLineFn fn, void* ctx) {
    ShellLineSplitter lines(fn, ctx);
    const int status = sim::dispatch(cmdline, &lines);
    lines.finish();
    return status;
}

} // namespace platform
