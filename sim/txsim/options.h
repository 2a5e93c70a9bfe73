#pragma once
// Command line of the launcher:
//   txsim [--dir DIR] [--headless] [--console] [--no-codec] [--no-peer]
//         [--no-wifi] [--no-camera] [--no-web] [--web-port N]
//         [--flash-size BYTES] [--watchdog SECONDS] [-- CMD ARGS...]
#include <cstdio>

namespace txsim {

// Which emulators the unit gets. Each one starts (or is installed) only when
// its switch is on and its program has been built.
struct Emulators {
    bool codec = true;  // codec process, started by the daemon's launch line
    bool peer = true;   // peer unit at the lab's .111
    bool wifi = true;   // Wi-Fi module at the lab's .100
    bool camera = true; // camera at the far end of the serial line
};

struct Options {
    const char* dir = nullptr; // nullptr: a new temporary directory
    bool headless = false;     // console only into console.log, not the terminal
    bool console = false;      // the plain console on a terminal, not the front panel
    Emulators emulators;
    unsigned long flash_size = 0; // > 0: settings on a private tmpfs of this size
    unsigned watchdog_s = 15;     // the unit's watchdog timeout; 0: none
    bool web = true;              // the unit's web console program (txweb)
    unsigned web_port = 0;        // > 0: the console forwarded from 127.0.0.1:web_port
    char** cmd = nullptr;         // CMD ARGS..., null-terminated; nullptr: none
};

enum class ParseResult { run, help, error };

// Fills opts from argv. On error the reason is printed on stderr.
ParseResult parse_options(int argc, char** argv, Options& opts);

void print_usage(std::FILE* out);

} // namespace txsim
