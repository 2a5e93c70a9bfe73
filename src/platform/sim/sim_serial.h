#pragma once
// Test control of the virtual unit's serial ports.
#include <cstddef>

namespace sim {

// Every later write on a port moves at most max bytes (0: no limit), as a
// UART driver whose buffer is nearly full does.
void serial_set_write_limit(std::size_t max);

// Called after each write on a port with the descriptor and the bytes that
// write moved, on the writing thread (nullptr: none).
using SerialWriteHook = void (*)(int fd, std::size_t moved);
void serial_set_write_hook(SerialWriteHook hook);

} // namespace sim
