#pragma once
// Front-panel buttons, polled on every supervision pass and looked at again
// during the pass's pause as often as the rule below needs. A short press sends
// its command once, at the release; a press held beyond 300 ms sends it then
// and every further 300 ms (catching up one per poll when polls come late), and
// its release sends nothing. A press seen in only one poll sends nothing.
// After every look the platform is told which buttons are down (panel.h).
//
//   button  0 up  1 down  2 left  3 right  4 select  5 exit   (command = index)
#include <cstdint>

constexpr int kButtonCount = 6;

// Where commands go: the menu manager's command entry (command, 0).
using ButtonCommandHandler = void (*)(int command, int arg);
// Set once at start-up, before the first poll; nullptr drops commands.
void ButtonDriver_setCommandHandler(ButtonCommandHandler handler);

// Configures the six inputs and takes their present state.
void ButtonDriver_initialize();
// Sleeps 50 us, then steps buttons 0 to 5 in order. Main thread only.
void ButtonDriver_poll();
// Steps buttons 0 to 5 in order at once, without the poll's settle pause, for
// a caller that has just slept. Main thread only.
void ButtonDriver_look();
// How soon the next look is due, in microseconds: soon after a press was first
// seen (a press must be seen down twice before its release to count), often
// while one is held (its release or repeat is seen within that), and at the
// idle pace otherwise. Main thread only.
std::uint32_t ButtonDriver_lookDueUs();
constexpr std::uint32_t kButtonLookIdleUs = 20000;
constexpr std::uint32_t kButtonLookConfirmUs = 5000;
constexpr std::uint32_t kButtonLookHeldUs = 10000;
// 1 when the button's input reads pressed (low), else 0; 0 for an index above 5.
int ButtonDriver_isButtonPressed(std::uint8_t index);
// True when the last poll saw a button down. Main thread only.
bool ButtonDriver_anyPressed();
// A press from outside the panel (the control API), main thread: the button
// reads down for hold_ms from now, as if a finger were on it, and the rules
// above act on it as on any press (at least 20 ms, so that it is seen twice).
// false while another such press is still down or its release not yet looked
// at, or for an index above 5.
bool ButtonDriver_remotePress(std::uint8_t index, std::uint32_t hold_ms);
// Whether a remote press is still down or its release not yet acted on.
bool ButtonDriver_remoteBusy();

// One button's step of the poll.
void ButtonDriver_handleState(std::uint8_t index);
