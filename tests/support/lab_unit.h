#pragma once
// A fixture around one virtual unit running with its emulators in the lab:
// started before each test, in its supervision loop and greeted by the peer
// before the test begins, stopped after it.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "support/txsim_harness.h"

namespace txtest {

// The peer's log line for the unit's answer to its greeting.
constexpr char kPeerGreeted[] = "rx 187 ServerHello";

class LabUnitTest : public ::testing::Test {
protected:
    // Starts the launcher with every emulator but those args leave out (say
    // "--no-camera") and waits at most up_ms for the loop and the greeting;
    // event_ms is what another() waits unless told. Call it from SetUp, last.
    void start(const std::vector<std::string>& args, int up_ms, int event_ms) {
        const TxsimOptions o = lab_options(tmp_.file("unit"), args);
        dir_ = o.dir;
        event_ms_ = event_ms;
        run_ = std::make_unique<Txsim>(o);
        ASSERT_TRUE(wait_for_loop(dir_, up_ms)) << run_->output();
        ASSERT_TRUE(wait_for_text(file("peer.log"), kPeerGreeted, up_ms))
            << read_file(file("peer.log"));
    }

    // A file of the unit's sandbox.
    std::string file(const std::string& rel) const { return dir_ + "/" + rel; }

    // Waits until `text` is in the sandbox's file rel more often than `seen`,
    // at most ms (-1: event_ms).
    bool another(const std::string& rel, const std::string& text, std::size_t seen,
                 int ms = -1) const {
        return wait_for_another(file(rel), text, seen, ms < 0 ? event_ms_ : ms);
    }

    TempDir tmp_;
    std::string dir_;
    std::unique_ptr<Txsim> run_;
    int event_ms_ = 0;
};

} // namespace txtest
