#pragma once
// The camera-remote bridge: bytes from the camera's serial port are gathered
// into packets and sent to the peer unit as camera-serial-data frames (peer
// command 8). A packet goes when the line has been quiet for more than
// UART_QUIET_MS, when it holds UART_PACKET_MAX bytes, or, during a continuous
// trickle, when the last send is more than UART_TRICKLE_MS ago. Nothing is read
// while no peer is connected; the packet is kept across a dropped connection.
//
// The thread waits for the next byte or the next deadline, whichever comes
// first, on the monotonic clock: with a connected peer and a silent camera it
// wakes once every UART_IDLE_WAIT_MS.
#include <cstdint>
#include <pthread.h>

constexpr int UART_PACKET_MAX = 250;
constexpr int UART_QUIET_MS = 15;
constexpr int UART_TRICKLE_MS = 500;
// Pause while no peer is connected, and longest wait of a silent line.
constexpr int UART_NO_PEER_WAIT_MS = 1000;
constexpr int UART_IDLE_WAIT_MS = 1000;

// Entry of the serial-bridge thread: opens and configures the camera port
// (115200 8N1), then bridges for the life of the process. Ends at once when the
// port cannot be opened ("Open Uart Fail") or configured ("Config Uart Error").
void* UartManager_poll(void* pArg);

// ---- the pieces of the bridge, for tests ------------------------------------
// Empties the packet and sets the last send to 0, as at the thread's start.
void vUartManagerReset();

// Sends the packet if a rule says so at nowMs (monotonic ms). Returns the ms
// until a rule can next fire, or -1 when the packet is empty.
int iUartManagerSendDue(std::uint32_t nowMs);

// Reads what the port holds, up to the room left in the packet, as bytes that
// arrived at nowMs; a full packet is sent at once. The count read, or -1 on a
// read error.
int iUartManagerTakeBytes(std::uint32_t nowMs);

// Bytes gathered and not yet sent.
int iUartManagerPending();

// Times the thread's wait for bytes or a deadline has ended so far.
unsigned long ulUartManagerWakeups();

// Asks the thread to end, wakes it and joins it. 0 or the join's status.
int iUartManagerTskStop(pthread_t* pThread);
