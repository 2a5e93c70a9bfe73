#pragma once
// The request lines of the launcher's power switch (txsim.sock), parsed into
// what to do. No I/O: the supervisor acts on the result.
namespace txsim {

enum class PowerVerb { Unknown, State, Cycle, Off, On, Help };

// What `help` lists: each request as written.
constexpr const char* kPowerHelp[] = {"help", "state", "power cycle", "power off", "power on"};

constexpr const char* kPowerUsage =
    "unknown request (power cycle, power off, power on, state, help)";

// One request line, without its line end (a C string: a zero byte ends it).
PowerVerb power_parse(const char* line);

} // namespace txsim
