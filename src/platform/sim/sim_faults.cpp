// Board-socket verbs that inject faults no device model owns: a step of the
// wall clock, and writes of the settings store that fail as a worn or dying
// flash makes them fail (EIO).
#include "platform/sim/sim_faults.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/param_io.h"
#include "platform/sim/devices/board_sock.h"
#include "platform/sim/sim_clock.h"

namespace sim {
namespace {

// Set by flash_verb and read on every settings write and fsync; it is atomic, so the two sides
// need no lock.
std::atomic<FlashFailure> g_flash_failure{FlashFailure::None};

// Only the Write mode fails here; in the Fsync mode writes still go through to the POSIX table, so
// only the later flush fails.
long failing_write(int fd, const void* buf, std::size_t len) {
    if (g_flash_failure.load() == FlashFailure::Write) {
        errno = EIO;
        return -1;
    }
    return params::param_io_posix().write(fd, buf, len);
}

int failing_fsync(int fd) {
    if (g_flash_failure.load() == FlashFailure::Fsync) {
        errno = EIO;
        return -1;
    }
    return params::param_io_posix().fsync(fd);
}

// The POSIX table with the two operations a failing flash refuses.
const params::ParamIo& flash_io() {
    // Built once on first use, as a copy of the POSIX table with write and fsync swapped. Being a
    // function-local static, the reference handed to param_io_set stays valid for the rest of the
    // process.
    static const params::ParamIo io = [] {
        params::ParamIo t = params::param_io_posix();
        t.write = failing_write;
        t.fsync = failing_fsync;
        return t;
    }();
    return io;
}

} // namespace

void flash_set_failure(FlashFailure f) {
    g_flash_failure.store(f);
}

FlashFailure flash_failure() {
    return g_flash_failure.load();
}

void flash_faults_install() {
    params::param_io_set(&flash_io());
}

void flash_verb(int argc, const char* const* argv, char* out, std::size_t size) {
    struct Choice {
        const char* word;
        FlashFailure failure;
    };
    static constexpr Choice kChoices[] = {{"write", FlashFailure::Write},
                                          {"fsync", FlashFailure::Fsync},
                                          {"off", FlashFailure::None}};
    // Only the exact form `flash fail WORD` is accepted. A wrong count, subverb or word falls
    // through to the usage error, and "off" maps to None, which restores plain POSIX behaviour.
    if (argc == 3 && std::strcmp(argv[1], "fail") == 0) {
        for (const Choice& c : kChoices) {
            if (std::strcmp(argv[2], c.word) == 0) {
                flash_set_failure(c.failure);
                board_ok(out, size);
                return;
            }
        }
    }
    board_error(out, size, "usage: flash fail write|fsync|off");
}

void clock_verb(int argc, const char* const* argv, char* out, std::size_t size) {
    // 100*365*24*3600 = 3153600000 s, the bound shown in the usage text. Times 1000000 that is
    // about 3.2e15 µs, far inside int64, so the multiplication below cannot overflow.
    constexpr long long kMaxStep = 100LL * 365 * 24 * 3600; // a century either way
    if (argc == 3 && std::strcmp(argv[1], "step") == 0) {
        char* end = nullptr;
        // errno is cleared because strtoll only sets it on overflow. The end checks reject "" (end
        // stays at argv[2]) and trailing text such as "5s"; "-60" steps the wall clock back by
        // 60000000 µs.
        errno = 0;
        const long long seconds = std::strtoll(argv[2], &end, 10);
        if (errno == 0 && end != argv[2] && *end == '\0' && seconds >= -kMaxStep &&
            seconds <= kMaxStep) {
            clock_step_wall_us(static_cast<std::int64_t>(seconds) * 1000000);
            board_ok(out, size);
            return;
        }
    }
    board_error(out, size, "usage: clock step SECONDS (-3153600000 to 3153600000)");
}

} // namespace sim
