#pragma once
// The camera's end of the unit's serial line for tests: a pseudo-terminal whose
// slave side is linked at the sandbox's root/dev/ttyO1 (where the unit opens its
// camera port) and whose master the test holds, as the camera would.
#include <cstddef>
#include <cstdint>
#include <string>
#include <termios.h>
#include <vector>

#include "platform/fd.h"

namespace txtest {

class CameraLine {
public:
    // Makes the pseudo-terminal (raw, 115200 8N1) and, with a sandbox directory,
    // links its slave at DIR/root/dev/ttyO1.
    explicit CameraLine(const std::string& sandbox_dir = "");
    bool ok() const { return master_.valid(); }
    int master() const { return master_.get(); }
    const std::string& slave_path() const { return slave_; }

    // Bytes from the camera to the unit. false when they could not all go.
    bool send(const std::vector<std::uint8_t>& bytes);
    // Bytes the unit wrote: reads until n have come or timeout_ms has passed.
    std::vector<std::uint8_t> receive(std::size_t n, int timeout_ms = 2000);
    // True when nothing arrives within ms.
    bool quiet_for(int ms);
    // The line settings as the unit applied them.
    termios settings() const;
    // The camera lets go of the line: nobody holds the other end any more.
    void hang_up() { master_.reset(); }

private:
    platform::Fd master_;
    std::string slave_;
};

} // namespace txtest
