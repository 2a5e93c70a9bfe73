#pragma once
// The request lines of the launcher's power switch (txsim.sock), parsed into
// what to do. No I/O: the supervisor acts on the result.
namespace txsim {

enum class PowerVerb { Unknown, State, Cycle, Off, On };

constexpr const char* kPowerUsage = "unknown request (power cycle, power off, power on, state)";

// One request line, without its line end (a C string: a zero byte ends it).
PowerVerb power_parse(const char* line);

} // namespace txsim
