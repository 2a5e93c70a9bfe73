#pragma once
// The peer server: the unit listens on TCP port 5010 and serves one peer unit
// at a time. An accept thread owns the listening socket and publishes the one
// accepted connection in iServerSocket; a message thread receives the peer's
// frames and carries out its commands (link/peer_commands.h); senders on any
// thread use iNetServerMsgSend (and the builders of link/peer_msg.h).
//
// The accept thread keeps accepting while a connection is open. A new
// connection replaces the open one when it comes from the address whose
// heartbeat the unit answers (the peer, whoever holds the port), from the same
// address as the open one (the peer connecting again, also after a reboot that
// left the old one half-open), or when the open one has not yet sent a whole
// frame with a good header (a host that connected and says nothing) and is not
// the heartbeat's; any other is refused at once. Keepalive
// finds a peer that died without closing within about 15 s. The message thread
// stays for the life of the process: whatever ends a connection (the peer
// closing, a receive failure, a frame with a wrong header, command 5, a failed
// send, a replacement) it goes on with the next one.
//
// The peer decodes what it was last told (command 6). The format of the last
// decode start is kept while the encoder runs or is being restarted, and a
// connection that greets (command 0xAA) without having been told it yet is
// told it right after the greeting's answer: a peer that was away when the
// input changed, or that connected again, decodes what the codec encodes.
//
// Exactly one thread receives from the connection at any time: a message thread
// is started only when none runs. Every close of the connection goes through
// one place that shuts the socket down first, so a receive blocked on it
// returns at once; the receiver reads on a duplicate descriptor of its own, so
// it never reads a later connection that happens to reuse the number.
#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "link/net_msg.h"

constexpr std::uint16_t NET_SERVER_PORT = 5010;
constexpr int NET_SERVER_BACKLOG = 2;
constexpr int NET_LOCAL_IP_SIZE = 16;

// Descriptor of the accepted peer connection; -1 when there is none.
extern std::atomic<int> iServerSocket;
// Stop request of the message thread, cleared by iTcpServerTskCreate. Nothing
// in the process sets it: the thread serves one connection after another.
extern std::atomic<int> iExitProcess;

extern pthread_t gNetAcceptThread;
extern pthread_t gNetProThread;

// Starts the peer server. With an address (at most 16 bytes, iIplen below 17)
// it is kept as the local address and the accept thread is started (once for
// the life of the process); with nullptr only the message thread is started.
// The message thread is started unless one is still running, which then goes
// on serving. 0, or -1 when a thread could not be started.
int iTcpServerTskCreate(const char* cpIpaddress, int iIplen);

// Closes the peer connection if there is one; the threads go on (the accept
// thread accepts the next connection). why is the reason the journal gives for
// the peer's loss ("timeout" from the heartbeat). Returns 0.
int iTcpServerTskExit(const char* why = "stop");

// Closes the connection (shut down first, so that a blocked receive returns).
// 0 when one was open and this call closed it, -1 when none was open.
int iNetServerCloseConnection();
// Command 5 from the peer: as iNetServerCloseConnection, and the link state
// becomes "no peer" in the same step (a connection accepted meanwhile keeps
// its "connected"). 0 when a connection was closed, -1 when none was open.
int iNetServerReconnect();

// Sends one whole 524-byte frame (header word and msg) on the peer connection.
// Senders never interleave: the frame goes out under one send lock, in as many
// send calls as the socket needs. A send that fails, or that cannot go out
// within a few seconds, closes the connection. 0 or -1.
int iNetServerMsgSend(const NetMsg* msg);

// Command 6: tells the peer to decode ucFormat, and keeps it as the format
// every later connection of the peer is told once it has greeted, also when
// this send fails (no connection: "Please Connect first."). 0 sent, -1 not.
int iNetServerTellDecode(unsigned char ucFormat);
// The encoder has stopped for good (the peer was lost): later connections are
// not told a format until the next decode start.
void vNetServerForgetDecode();

// Carries out one whole frame with a good header from the peer (in the daemon
// the peer commands, link/peer_commands.h), on the message thread. Installed
// before the server starts; without one, frames are read and dropped.
using PeerFrameHandler = void (*)(const NetFrameBytes& frame);
void vTcpServerSetFrameHandler(PeerFrameHandler fn);

// Thread entries.
void* vpNetServerAcceptProcess(void* pArg);
void* vpNetServerMsgProcess(void* pArg);

// The local address given at creation (NUL-terminated).
void vTcpServerGetLocalIpaddress(char (&out)[NET_LOCAL_IP_SIZE]);

// ---- for tests -------------------------------------------------------------
// Address and port the accept thread listens on (default: any address, 5010).
// Takes effect at the next start of the accept thread.
void vTcpServerSetListenAddr(const char* cpIp, std::uint16_t usPort);

// Port the listening socket is bound to, or -1 while there is none.
int iTcpServerListenPort();

// True while a message thread runs.
bool bTcpServerMsgTaskRunning();

// Stops both threads, closes the connection and joins them; the module is then
// as at process start (an accept thread may be started again). Returns 0.
int iTcpServerTskStop();
