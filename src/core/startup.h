#pragma once

// Fixed fallback for the unit's own address.
constexpr const char* kDefaultLocalIp = "192.168.98.112";

// The whole life of the control process after the platform is up: start-up in
// its fixed order, then the supervision loop until iMainProcessExit is set.
// Returns -1 when a fatal start-up step fails, 0 when the loop ends.
int iCtrlMain();

// Start-up steps that stand on their own (also used by tests).
// Reads the own address, configures eth0 with it (falling back to, and storing,
// kDefaultLocalIp when it is unreadable or not a dotted quad) and returns the
// address used in local (16 bytes + terminator).
void vStartupConfigureEth0(char (&local)[17]);
// Sets up the address search and asks the Wi-Fi module for its configuration,
// which replaces the module's address settings in memory when it answers. -1
// when the search cannot be set up (start-up stops), else 0.
int iStartupSearchWifiModule(const char* local);
// Sets the default route via a.b.c.1 of the own address.
void vStartupDefaultRoute(const char* local);
// Applies the stored intercom levels (microphone, then phone).
void vStartupIntercomLevels();
// Sends the stored embedded-audio and intercom states to the codec process
// (1, "OFF", when unreadable).
void vStartupCodecAudioStates();
// Launches the codec process with the stored profile and bit rate.
void vStartupLaunchCodec();
