// txsim: the virtual unit's launcher. Makes the sandbox directory, private user,
// network and IPC namespaces with the unit's network, and runs the sim build of
// the control process in them, as a power supply and a lab bench would:
// restarts it on every reboot, captures its console, and can run a command
// inside the unit (tests, scripts). See docs/virtual-unit.md.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>

#include "flash_mount.h"
#include "options.h"
#include "supervisor.h"
#include "unit_dir.h"
#include "unit_net.h"
#include "web_forward.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitSetup = 125;

} // namespace

int main(int argc, char** argv) {
    txsim::Options opts;
    switch (txsim::parse_options(argc, argv, opts)) {
    case txsim::ParseResult::help:
        txsim::print_usage(stdout);
        return 0;
    case txsim::ParseResult::error:
        txsim::print_usage(stderr);
        return kExitUsage;
    case txsim::ParseResult::run:
        break;
    }

    // First, so that no signal is lost between starting a child and watching it.
    if (txsim::supervisor_block_signals() != 0) {
        std::perror("txsim: signals");
        return kExitSetup;
    }
    char why[PATH_MAX + 128];
    static txsim::Programs progs;
    if (txsim::programs_find(progs, why, sizeof why) != 0) {
        std::fprintf(stderr, "txsim: %s\n", why);
        return kExitSetup;
    }
    progs.web[0] = '\0';
    if (opts.web &&
        txsim::web_program_find(progs, progs.web, sizeof progs.web, why, sizeof why) != 0)
        std::fprintf(stderr, "txsim: %s\n", why);
    // The PC's end of the console's port, on the host's loopback: opened before
    // the launcher leaves the host's network namespace.
    if (opts.web_port != 0) {
        if (txsim::web_forward_open(opts.web_port, why, sizeof why) != 0) {
            std::fprintf(stderr, "txsim: %s\n", why);
            return kExitSetup;
        }
        std::fprintf(stderr, "txsim: web console at https://localhost:%u\n", opts.web_port);
    }
    char dir[txsim::kDirMax];
    if (txsim::unit_dir_prepare(opts.dir, dir, why, sizeof why) != 0) {
        std::fprintf(stderr, "txsim: %s\n", why);
        return kExitSetup;
    }
    if (opts.dir == nullptr)
        std::fprintf(stderr, "txsim: sandbox directory %s\n", dir);
    txsim::emulators_install(opts.emulators, progs.self_dir, dir);

    // What the unit leaves behind when its daemon dies comes to us, so that
    // power cycles and stops can reap it.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::perror("txsim: subreaper");
        return kExitSetup;
    }
    txsim::UnitNamespaces ns;
    if (txsim::unit_net_create(ns, why, sizeof why) != 0) {
        std::fprintf(stderr, "txsim: %s\n", why);
        return kExitSetup;
    }
    char flash[txsim::kDirMax + 8] = {};
    if (opts.flash_size > 0) {
        if (txsim::flash_mount(dir, opts.flash_size, flash, sizeof flash, why, sizeof why) != 0) {
            std::fprintf(stderr, "txsim: %s\n", why);
            return kExitSetup;
        }
        // The daemon works in the flash; the sandbox stays DIR.
        ::setenv("TXSIM_SANDBOX", dir, 1);
    }
    // The forwarder's thread: only now, as the namespaces above need a
    // single-threaded launcher.
    if (txsim::web_forward_start(why, sizeof why) != 0) {
        std::fprintf(stderr, "txsim: %s\n", why);
        return kExitSetup;
    }
    const int rc = txsim::supervisor_run(opts, progs, dir, ns, flash[0] != '\0' ? flash : nullptr);
    txsim::web_forward_stop();
    if (flash[0] != '\0')
        txsim::flash_copy_back(dir, flash);
    return rc;
}
