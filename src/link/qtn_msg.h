#pragma once
// Frames the unit sends to the Wi-Fi module over its TCP link (port 6677).
#include "link/net_msg.h"

// Sends one message (the header word is prepended) to the Wi-Fi module.
// 0 when sent; -1 with a console line otherwise: "Invalid param." for a null
// message, "Please Connect first." while there is no connection to the module.
//
// The connection is kept by the wireless-status thread; until that thread
// exists there is never one, and every send reports it and fails.
int iQtnNetMsgSend(const NetMsg* msg);
