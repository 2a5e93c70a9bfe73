#pragma once
// The virtual unit's network: the unit's eth0 and, at the other end of a veth
// pair in the "lab" network namespace, the addresses of the Wi-Fi module and of
// the peer unit. Launcher, emulators and tests share these.

namespace simnet {

constexpr char kUnitIf[] = "eth0"; // the unit's end, in the unit's namespace
constexpr char kLabIf[] = "lab0";  // the far end, in the lab namespace
constexpr int kPrefixLen = 24;

constexpr char kUnitAddr[] = "192.168.98.112";
constexpr char kGatewayAddr[] = "192.168.98.1"; // default route of the unit; nobody answers
constexpr char kWifiAddr[] = "192.168.98.100";  // Wi-Fi module (lab)
constexpr char kPeerAddr[] = "192.168.98.111";  // peer unit (lab)

} // namespace simnet
