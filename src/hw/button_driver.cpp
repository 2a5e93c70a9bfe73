// Front-panel buttons: polling, short press and auto-repeat.
#include "hw/button_driver.h"

#include <array>
#include <atomic>

#include "hw/gpio_driver.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/panel.h"

namespace {

// Repeat period. Once a press measures longer than this, each look sends the command and moves
// pressStart on by this much, so a late look catches up by one send only.
constexpr std::uint32_t kRepeatMs = 300;
constexpr std::uint32_t kNoPressStart = 0xFFFFFFFEu;
constexpr std::uint32_t kPollSettleUs = 50;

struct ButtonPin {
    std::uint8_t bank;
    std::uint8_t pin;
};

constexpr std::array<ButtonPin, kButtonCount> kButtonPins = {
    {{3, 12}, {3, 8}, {3, 7}, {0, 28}, {3, 21}, {3, 22}}};
// The command sent for each button is its own index.
constexpr std::array<int, kButtonCount> m_buttonCommands = {0, 1, 2, 3, 4, 5};

// pressed is what the last look saw. held is the ms from pressStart at that look, so it is 0 on a
// press's first look and non-zero only on a later one. repeated marks a press that has already
// sent by auto-repeat.
struct ButtonState {
    std::uint8_t pressed;
    std::uint32_t held;
    std::uint32_t pressStart;
    std::uint8_t repeated;
};

std::array<ButtonState, kButtonCount> m_buttons{};
// The remote press: its button (-1 none) and the monotonic ms it is let go.
std::atomic<int> m_remoteIndex{-1};
std::atomic<std::uint32_t> m_remoteUntil{0};
constexpr std::uint32_t kRemoteMinMs = 20;

// The signed difference keeps the deadline right across a wrap of the ms clock: with the deadline
// at 0x10 and now at 0xFFFFFFF0, the difference is -32, so the button still reads down.
bool remote_down(std::uint8_t index) {
    return m_remoteIndex.load() == index &&
           static_cast<std::int32_t>(platform::clock_ms() - m_remoteUntil.load()) < 0;
}
std::atomic<ButtonCommandHandler> m_handler{nullptr};

void send(std::uint8_t index) {
    ButtonCommandHandler handler = m_handler.load();
    if (handler != nullptr)
        handler(m_buttonCommands[index], 0);
}

// Tells the platform what this look made of the buttons.
void report() {
    // down gets bit i for each button i pressed at this look. measured gets it only for presses
    // seen on two looks or repeating: button 2 on its first look gives down 0x04 and measured 0.
    std::uint8_t down = 0;
    std::uint8_t measured = 0;
    for (std::uint8_t i = 0; i < kButtonCount; ++i) {
        const ButtonState& b = m_buttons[i];
        if (b.pressed == 0)
            continue;
        down = static_cast<std::uint8_t>(down | 1u << i);
        if (b.held != 0 || b.repeated != 0)
            measured = static_cast<std::uint8_t>(measured | 1u << i);
    }
    platform::panel_buttons_seen(down, measured);
}

} // namespace

void ButtonDriver_setCommandHandler(ButtonCommandHandler handler) {
    m_handler.store(handler);
}

void ButtonDriver_initialize() {
    for (const ButtonPin& p : kButtonPins)
        gpio_init(p.bank, p.pin, 0, 0);
    for (std::uint8_t i = 0; i < kButtonCount; ++i) {
        ButtonState& b = m_buttons[i];
        b.pressed = static_cast<std::uint8_t>(ButtonDriver_isButtonPressed(i));
        b.held = 0;
        b.pressStart = kNoPressStart;
        b.repeated = 0;
    }
    m_remoteIndex.store(-1);
    platform::console_printf("Button Init Done\n");
}

// A remote press reads down before the input is read. The input is active low, so 0 from gpio_read
// means pressed.
int ButtonDriver_isButtonPressed(std::uint8_t index) {
    if (index >= kButtonCount)
        return 0;
    if (remote_down(index))
        return 1;
    return gpio_read(kButtonPins[index].bank, kButtonPins[index].pin) == 0 ? 1 : 0;
}

bool ButtonDriver_remotePress(std::uint8_t index, std::uint32_t hold_ms) {
    if (index >= kButtonCount || m_remoteIndex.load() >= 0)
        return false;
    // The deadline is stored before the index, so a reader that finds the index already sees its
    // deadline. A hold of 5 ms is raised to 20.
    m_remoteUntil.store(platform::clock_ms() + (hold_ms < kRemoteMinMs ? kRemoteMinMs : hold_ms));
    m_remoteIndex.store(index);
    return true;
}

bool ButtonDriver_remoteBusy() {
    return m_remoteIndex.load() >= 0;
}

void ButtonDriver_handleState(std::uint8_t index) {
    if (index >= kButtonCount)
        return;
    ButtonState& b = m_buttons[index];
    if (ButtonDriver_isButtonPressed(index)) {
        std::uint32_t now = platform::clock_ms();
        if (b.pressed == 0) {
            b.pressed = 1;
            b.pressStart = now;
            b.repeated = 0;
        }
        b.held = now - b.pressStart;
        // Example: a press measured at 310 ms sends, and pressStart moves on 300, leaving 10 ms.
        // The next send comes when it again measures above 300.
        if (b.held > kRepeatMs) {
            b.pressStart += kRepeatMs;
            b.repeated = 1;
            send(index);
        }
    } else {
        b.pressed = 0;
        // A release sends only for a press seen down on two looks that never repeated. A press
        // seen only once has held 0 and sends nothing.
        if (b.repeated == 0 && b.held != 0) {
            b.held = 0;
            send(index);
        }
        // A remote press ends once its release was looked at (and acted on).
        if (m_remoteIndex.load() == index)
            m_remoteIndex.store(-1);
    }
}

// This reflects the last look, not the inputs as they are now.
bool ButtonDriver_anyPressed() {
    for (const ButtonState& b : m_buttons)
        if (b.pressed != 0)
            return true;
    return false;
}

void ButtonDriver_look() {
    for (std::uint8_t i = 0; i < kButtonCount; ++i)
        ButtonDriver_handleState(i);
    report();
}

void ButtonDriver_poll() {
    platform::sleep_us(kPollSettleUs);
    ButtonDriver_look();
}

std::uint32_t ButtonDriver_lookDueUs() {
    std::uint32_t due = kButtonLookIdleUs;
    for (const ButtonState& b : m_buttons) {
        if (b.pressed == 0)
            continue;
        // A press seen on only one look asks for the quick confirm pace at once, ahead of the held
        // pace of any other button.
        if (b.held == 0 && b.repeated == 0)
            return kButtonLookConfirmUs;
        due = kButtonLookHeldUs;
    }
    return due;
}
