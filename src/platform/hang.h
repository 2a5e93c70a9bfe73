#pragma once
// Hang point of a long-lived thread's loop (base/liveness.h calls it on every
// pass). On the board it does nothing. In the virtual unit, board.sock's
// `hang NAME` makes the thread of that slot stop there for good (it waits for
// signals only, so the launcher can still kill the process).
namespace platform {

#if defined(TX_PLATFORM_TARGET)
inline void hang_point(unsigned) {}
#else
void hang_point(unsigned slot);
#endif

} // namespace platform
