#pragma once
// The unit's control API: a Unix stream socket ("/var/run/txctrl.sock"
// through the paths seam), one JSON object per line each way (requests in
// core/api_request.h, answers in docs/control-api.md).
//
// Its own thread serves the socket (the ground floor's control-socket server:
// at most kApiClients clients, the next one refused with an error line, lines
// over 4 KiB refused, a client that stops reading dropped) and answers the
// read-only requests from snapshots of the shared state. Requests that touch
// settings or menus wait in a bounded queue (one entry per client, each
// client has at most one request waiting) that the supervision loop serves on
// the main thread, once per pass (vApiServePending), through the menus' own
// code; their answers go back to the API thread, which never waits on a
// client. Nothing is allocated once the server runs.
#include <cstddef>

constexpr std::size_t kApiClients = 8;
constexpr const char* kApiSocketPath = "/var/run/txctrl.sock";

// Opens the socket (mode 0660, group "txctrl" where the system has one) and
// starts the thread. 0, or -1 (told on the console; the unit runs without).
int iApiServerStart();
// The same at a path as it stands (tests).
int iApiServerStartAt(const char* path);
// Stops and joins the thread, removes the socket.
void vApiServerStop();

// Main thread, once per pass of the supervision loop: carries out the
// requests that wait (a few at most per pass) and hands their answers over.
void vApiServePending();

// The group id named grp in an /etc/group text (len bytes), or -1.
long lApiGroupId(const char* text, std::size_t len, const char* grp);
