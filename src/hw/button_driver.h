#pragma once
// Front-panel buttons, polled on every supervision pass. A short press sends its
// command once, at the release; a press held beyond 300 ms sends it then and
// every further 300 ms (catching up one per poll when polls come late), and its
// release sends nothing. A press seen in only one poll sends nothing.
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
// 1 when the button's input reads pressed (low), else 0; 0 for an index above 5.
int ButtonDriver_isButtonPressed(std::uint8_t index);
// True when the last poll saw a button down. Main thread only.
bool ButtonDriver_anyPressed();
// One button's step of the poll.
void ButtonDriver_handleState(std::uint8_t index);
