// Emulated `amixer-volume`: the virtual unit's audio codec has two volume
// controls; their levels are kept in DIR/mixer.json.
#include "platform/sim/sandbox.h"
#include "platform/sim/sim_shell.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "platform/fd.h"

namespace sim {
namespace {

// The position of each name is its index in Levels and its order in the stored file.
constexpr std::array<const char*, 2> kControls = {"PCM Playback Volume", "PGA Capture Volume"};

// An unset level means the control was not in the file, and store leaves it out.
struct Level {
    bool set = false;
    int left = 0;
    int right = 0;
};
using Levels = std::array<Level, kControls.size()>;

// Keeps the load, change and store steps of one command from interleaving with another thread's in
// this process.
std::mutex g_mixer_lock;

// "N%" with 0 <= N <= 100; end points past it.
bool parse_percent(const char* text, const char** end, int* out) {
    // At least one digit must come directly before '%'. For example, "50%" gives 50 with end just
    // past the '%', while "50" and "101%" fail.
    char* stop = nullptr;
    long v = std::strtol(text, &stop, 10);
    if (stop == text || *stop != '%' || v < 0 || v > 100)
        return false;
    *out = static_cast<int>(v);
    *end = stop + 1;
    return true;
}

// Reads at most 511 bytes in one read, and a missing or empty file leaves every level unset. Each
// control is found by searching the text for "\"NAME\":[" followed by two comma-separated
// integers.
void load(const char* path, Levels& levels) {
    char text[512] = {};
    platform::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid() || ::read(fd.get(), text, sizeof text - 1) <= 0)
        return;
    for (std::size_t i = 0; i < kControls.size(); ++i) {
        char key[64];
        std::snprintf(key, sizeof key, "\"%s\":[", kControls[i]);
        const char* at = std::strstr(text, key);
        if (at != nullptr &&
            std::sscanf(at + std::strlen(key), "%d,%d", &levels[i].left, &levels[i].right) == 2)
            levels[i].set = true;
    }
}

// Writes only the set controls, for example {"PCM Playback Volume":[80,60]} plus a newline, into
// path.tmp. It then renames that file over path, so a reader finds either the old file or the new
// one whole.
int store(const char* path, const Levels& levels) {
    char text[512];
    std::size_t len = 0;
    text[len++] = '{';
    bool first = true;
    for (std::size_t i = 0; i < kControls.size(); ++i) {
        if (!levels[i].set)
            continue;
        len += static_cast<std::size_t>(
            std::snprintf(text + len, sizeof text - len, "%s\"%s\":[%d,%d]", first ? "" : ",",
                          kControls[i], levels[i].left, levels[i].right));
        first = false;
    }
    len += static_cast<std::size_t>(std::snprintf(text + len, sizeof text - len, "}\n"));
    char tmp[320];
    // The path is cut at 300 characters, and -1 is returned if the temporary name would not fit.
    if (std::snprintf(tmp, sizeof tmp, "%.300s.tmp", path) >= static_cast<int>(sizeof tmp))
        return -1;
    platform::Fd fd(::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid() || ::write(fd.get(), text, len) != static_cast<ssize_t>(len))
        return -1;
    fd.reset();
    return ::rename(tmp, path);
}

} // namespace

// The shell splits on blanks, so the words are joined again with one space each. For example,
// name='PCM, Playback, Volume', 80%,60% becomes "name='PCM Playback Volume' 80%,60%". A line that
// would pass 255 characters fails.
int shell_amixer_volume(const ShellArgs& a) {
    // The control name holds blanks: join the words again.
    char line[256] = {};
    std::size_t len = 0;
    for (int i = 1; i < a.argc; ++i) {
        int n = std::snprintf(line + len, sizeof line - len, "%s%s", i > 1 ? " " : "", a.argv[i]);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof line - len)
            return shell_status(1);
        len += static_cast<std::size_t>(n);
    }
    bool background = a.background;
    // A trailing '&' attached to the last word also marks a background run, and it is removed
    // before parsing.
    if (len > 0 && line[len - 1] == '&') {
        background = true;
        line[--len] = '\0';
    }

    int status = shell_status(1);
    constexpr const char kName[] = "name='";
    std::size_t control = kControls.size();
    const char* value = nullptr;
    // The expected form is name='CONTROL' VALUE. The control matches only if the whole text up to
    // the closing quote equals a known name. The value must follow that quote after exactly one
    // space.
    if (std::strncmp(line, kName, sizeof kName - 1) == 0) {
        const char* name = line + sizeof kName - 1;
        const char* quote = std::strchr(name, '\'');
        for (std::size_t i = 0; quote != nullptr && i < kControls.size(); ++i) {
            if (std::strlen(kControls[i]) == static_cast<std::size_t>(quote - name) &&
                std::strncmp(kControls[i], name, static_cast<std::size_t>(quote - name)) == 0)
                control = i;
        }
        if (quote != nullptr && quote[1] == ' ')
            value = quote + 2;
    }
    int left = 0, right = 0;
    const char* end = nullptr;
    // "80%" sets both channels to 80, and "80%,60%" sets left 80 and right 60. Any text after the
    // values leaves status 1.
    if (control < kControls.size() && value != nullptr && parse_percent(value, &end, &left)) {
        right = left; // one value sets both channels
        if (*end == ',' && parse_percent(end + 1, &end, &right) && *end == '\0')
            status = 0;
        else if (*end == '\0')
            status = 0;
    }
    if (status == 0) {
        char path[300];
        if (sandbox_file(kMixerFile, path, sizeof path) == nullptr)
            return shell_status(1);
        std::lock_guard<std::mutex> hold(g_mixer_lock);
        // Levels start unset and take what the file holds. Only the named control is replaced, so
        // the other keeps its stored value.
        Levels levels{};
        load(path, levels);
        levels[control] = Level{true, left, right};
        if (store(path, levels) != 0)
            status = shell_status(1);
    }
    // A command sent to the background always reports success to the caller.
    return background ? 0 : status;
}

} // namespace sim
