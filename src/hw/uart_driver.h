#pragma once
// The camera's serial port: open, configure from the compact configuration
// record, write, and (for the bridge) wait and read.
//
// One descriptor is shared by every thread. A configuration change holds the
// port alone: it waits for a write in progress to finish and no write or read
// starts until it is applied, so no byte goes out half under the old settings.
// Writes are serialised among themselves; reads run beside writes.
#include <cstddef>
#include <cstdint>
#include <termios.h>

// The port the camera bridge uses.
constexpr int UART_CAMERA_PORT = 1;

// The line's configuration as four index codes, the driver's own record. The
// peer's serial configuration command carries the same four codes; the link
// side copies them over field by field.
struct UartLineRecord {
    std::uint16_t usBaudRate; // 0..6 = 9600..460800
    std::uint16_t usDataBit;  // 0 = 8, 1 = 7
    std::uint16_t usParity;   // 0 none, 1 odd, 2 even
    std::uint16_t usStopBit;  // 0 = 1, 1 = 2
};

// What a line record means on the line. Codes outside the tables fall
// back field by field to 115200 baud, 8 data bits, no parity, 1 stop bit.
struct UartLineSettings {
    unsigned baud; // bits per second
    speed_t speed; // its termios constant
    int dataBits;  // 7 or 8
    char parity;   // 'N', 'O' or 'E'
    int stopBits;  // 1 or 2
};
UartLineSettings UartConfig_decode(const UartLineRecord& cfg);

// The baud-rate codes 0..6 of the record and the RS-422 settings.
constexpr int UART_BAUD_CODE_COUNT = 7;
constexpr unsigned UART_BAUD_RATES[UART_BAUD_CODE_COUNT] = {9600,   19200,  38400, 57600,
                                                            115200, 230400, 460800};

// Opens port 0..2 ("/dev/ttyO0".."/dev/ttyO2") read-write without a controlling
// terminal and keeps its descriptor for the other operations. Returns the
// descriptor or -1 ("Can't Open Serial Port"). Another port number opens
// nothing and keeps the port already open.
int UartDriver_open(int iPort);

// Applies the record to the open port: speed, character size, parity, stop
// bits, raw mode with reads that return at once (VMIN 0, VTIME 0), pending
// input flushed. 0, or -1 when no port is open, the pointer is null or the
// terminal refuses.
int UartDriver_setOpt(const UartLineRecord* pConfig);

// Writes all usLen bytes to the port (short writes are continued). Waits for
// room at most UART_WRITE_STALL_MS in all; what is left then is dropped and
// counted, as are the bytes of a write that finds no port or fails. After a
// write ran out of time the line counts as stuck: the next writes take no
// wait until it takes a byte again (a byte taken gives the write its full
// time). The number of bytes written, or -1 when none could be (no port, an
// error, a stuck line).
int UartDriver_write(const void* pBuf, unsigned short usLen);
constexpr int UART_WRITE_STALL_MS = 1000;

// Bytes dropped by writes since start.
unsigned long ulUartDriverDroppedBytes();

// Tells the console of drops it has not heard of yet ("UartDriver_write: N
// bytes dropped (M since start)."), at most once every UART_DROP_REPORT_US:
// a write that drops calls it, and the bridge thread on each pass so that the
// last drops of a burst are told too.
void vUartDriverReportDrops();
constexpr unsigned long UART_DROP_REPORT_US = 1000000;

// For the bridge: waits at most iTimeoutMs (0: just looks) for the port to hold
// bytes, or for iWakeFd (-1: none) to become readable.
enum UartWaitResult {
    UART_WAIT_TIMEOUT = 0,
    UART_WAIT_READABLE = 1, // bytes are waiting
    UART_WAIT_WOKEN = 2,    // iWakeFd is readable
    UART_WAIT_HANGUP = 3,   // nobody holds the other end of the line, or no port
};
UartWaitResult UartDriver_wait(int iTimeoutMs, int iWakeFd);

// Reads what the port holds, at most iMax bytes, without waiting. The count
// (0: nothing), or -1 on an error.
int UartDriver_read(void* pBuf, std::size_t iMax);

// Closes the port (tests; the daemon keeps it for its life).
void UartDriver_close();
