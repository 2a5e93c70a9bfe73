#pragma once
// Frames the unit sends to the peer unit. Each builder clears a NetMsg, fills
// its command (origin 2) and payload and sends it on the peer connection with
// iNetServerMsgSend. Each returns 0 when the frame went out, -1 otherwise
// (no connection, a failed send, or an invalid argument).

// 0: reboot the peer unit. After a good send the unit reboots itself as well
// (the shell's "reboot"); returns 0, or -1 when the send failed.
int iNetServerMsgSystemReboot();

// 2: return-video flag (low byte of usFlag; 0 on, 1 off).
int iNetServerMsgSetReturnVideoFlag(unsigned short usFlag);

// 3: the server address text (dotted IPv4, at most 15 characters), sent with
// its terminating zero from offset 13; param = ucLen.
int iNetServerMsgSetServerIPaddr(const char* cpIpaddr, unsigned char ucLen);

// 6: start decoding at the given format code. Called by the supervision loop
// whenever it starts or changes encoding. The format is kept: a connection of
// the peer that greets later is told it (iNetServerTellDecode).
int iNetServerMsgStartDecodeProcess(unsigned char ucResolution);

// 8: camera serial data, usCount bytes (1 to 250) from pBytes; param = count.
int iNetServerMsgSetUartData(const void* pBytes, unsigned short usCount);
