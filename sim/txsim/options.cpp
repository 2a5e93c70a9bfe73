/*
 * Turns the launcher's argv into Options and prints its usage. parse_options walks the arguments
 * once from argv[1]. Value options take the next argument and step over it. The four --no-*
 * emulator switches are found through a table of member pointers. The first "--" ends parsing, and
 * everything after it is kept as the command. The first bad or unknown argument prints a reason on
 * stderr and returns error; -h or --help returns help as soon as it is reached.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace txsim {
namespace {

// Links an option name to the Emulators flag it clears; the member pointer lets one loop serve
// every switch.
struct Switch {
    const char* name;
    bool Emulators::*flag;
};

constexpr Switch kSwitches[] = {
    {"--no-codec", &Emulators::codec},
    {"--no-peer", &Emulators::peer},
    {"--no-wifi", &Emulators::wifi},
    {"--no-camera", &Emulators::camera},
};

// Returns false when arg names no switch, so the caller reports it as unknown; a repeated switch
// just clears the flag again.
bool set_switch(const char* arg, Options& opts) {
    for (const auto& s : kSwitches) {
        if (std::strcmp(arg, s.name) == 0) {
            opts.emulators.*s.flag = false;
            return true;
        }
    }
    return false;
}

} // namespace

// The ranges printed here are the ones parse_options checks: 1 to 65535, 4096 to 1073741824, and 8
// to 600 or 0.
void print_usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: txsim [--dir DIR] [--headless] [--console] [--no-codec] [--no-peer]\n"
                 "             [--no-wifi] [--no-camera] [--no-web] [--web-port N]\n"
                 "             [--flash-size BYTES] [--watchdog SECONDS] [-- CMD ARGS...]\n"
                 "Starts the virtual unit: the control process in private user, network and\n"
                 "IPC namespaces, its sandbox in DIR (default: a new temporary directory).\n"
                 "On a terminal it shows the unit's front panel (txpanel); quitting the panel\n"
                 "stops the unit. DIR/txsim.sock is the unit's power switch.\n"
                 "  --dir DIR     sandbox directory; created if needed, its files are kept\n"
                 "  --headless    console only into DIR/console.log, not on the terminal\n"
                 "  --console     the unit's plain console on the terminal, no front panel\n"
                 "  --no-codec    no codec process emulator\n"
                 "  --no-peer     no peer unit emulator\n"
                 "  --no-wifi     no Wi-Fi module emulator\n"
                 "  --no-camera   no camera emulator\n"
                 "  --no-web      no web console program (txweb) in the unit\n"
                 "  --web-port N  the unit's web console at https://localhost:N: the launcher\n"
                 "                listens on 127.0.0.1:N (1 to 65535) and forwards each\n"
                 "                connection to the unit's port 443\n"
                 "  --flash-size BYTES  the settings on a private tmpfs of BYTES (4096 to\n"
                 "                1073741824) at DIR/flash, the daemon's working directory\n"
                 "  --watchdog SECONDS  the unit's watchdog timeout, 8 to 600 (default 15);\n"
                 "                0: no watchdog\n"
                 "  -- CMD ARGS   run CMD inside the unit's namespaces once the daemon has\n"
                 "                started (cwd DIR, TXSIM_DIR=DIR), stop everything when it\n"
                 "                ends and exit with its status\n"
                 "Environment: TXSIM_DAEMON overrides the daemon program, TXSIM_WEB the web\n"
                 "console program.\n");
}

ParseResult parse_options(int argc, char** argv, Options& opts) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Everything after -- belongs to CMD, even arguments that look like options. opts.cmd
        // points into argv and relies on argv[argc] being null to end the list.
        if (std::strcmp(arg, "--") == 0) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "txsim: missing CMD after --\n");
                return ParseResult::error;
            }
            opts.cmd = argv + i + 1;
            return ParseResult::run;
        }
        // Help wins only when it is reached before an error: with --bogus -h, parsing fails on
        // --bogus first.
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0)
            return ParseResult::help;
        if (std::strcmp(arg, "--headless") == 0) {
            opts.headless = true;
        } else if (std::strcmp(arg, "--console") == 0) {
            opts.console = true;
        } else if (std::strcmp(arg, "--dir") == 0) {
            // An empty directory name is rejected in both the --dir DIR form and the --dir=DIR
            // form.
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                std::fprintf(stderr, "txsim: --dir needs a directory\n");
                return ParseResult::error;
            }
            opts.dir = argv[++i];
        } else if (std::strncmp(arg, "--dir=", 6) == 0) {
            if (arg[6] == '\0') {
                std::fprintf(stderr, "txsim: --dir needs a directory\n");
                return ParseResult::error;
            }
            opts.dir = arg + 6;
        } else if (std::strcmp(arg, "--flash-size") == 0) {
            constexpr unsigned long kMin = 4096, kMax = 1UL << 30;
            char* end = nullptr;
            // errno is cleared so that an ERANGE from strtoul is not confused with an old value.
            // When the value is missing, v is 0 and the test fails on i + 1 >= argc before argv[i
            // + 1] is read.
            errno = 0;
            const unsigned long v = i + 1 < argc ? std::strtoul(argv[i + 1], &end, 10) : 0;
            // A leading '-' is refused because strtoul accepts a minus sign and wraps the result.
            // For example, 64k fails on *end, and 1024 fails the kMin bound.
            if (i + 1 >= argc || errno != 0 || end == argv[i + 1] || *end != '\0' || v < kMin ||
                v > kMax || argv[i + 1][0] == '-') {
                std::fprintf(stderr,
                             "txsim: --flash-size needs a size in bytes, 4096 to 1073741824\n");
                return ParseResult::error;
            }
            opts.flash_size = v;
            ++i;
        } else if (std::strcmp(arg, "--no-web") == 0) {
            opts.web = false;
        } else if (std::strcmp(arg, "--web-port") == 0) {
            char* end = nullptr;
            errno = 0;
            const unsigned long v = i + 1 < argc ? std::strtoul(argv[i + 1], &end, 10) : 0;
            if (i + 1 >= argc || errno != 0 || end == argv[i + 1] || *end != '\0' ||
                argv[i + 1][0] == '-' || v < 1 || v > 65535) {
                std::fprintf(stderr, "txsim: --web-port needs a port number, 1 to 65535\n");
                return ParseResult::error;
            }
            // The cast keeps every bit, because v has already been checked to be at most 65535.
            opts.web_port = static_cast<unsigned>(v);
            ++i;
        } else if (std::strcmp(arg, "--watchdog") == 0) {
            constexpr unsigned long kMin = 8, kMax = 600;
            char* end = nullptr;
            errno = 0;
            const unsigned long v = i + 1 < argc ? std::strtoul(argv[i + 1], &end, 10) : 1;
            if (i + 1 >= argc || errno != 0 || end == argv[i + 1] || *end != '\0' ||
                argv[i + 1][0] == '-' || (v != 0 && (v < kMin || v > kMax))) {
                std::fprintf(stderr, "txsim: --watchdog needs a timeout in seconds, 8 to 600, "
                                     "or 0 for none\n");
                return ParseResult::error;
            }
            opts.watchdog_s = static_cast<unsigned>(v);
            ++i;
        } else if (!set_switch(arg, opts)) {
            std::fprintf(stderr, "txsim: unknown option '%s'\n", arg);
            return ParseResult::error;
        }
    }
    // Reaching the end without -- leaves opts.cmd null, which means no command.
    return ParseResult::run;
}

} // namespace txsim
