#pragma once
// Menu engine: draws list menus and child pages on the 2 x 16 LCD and moves the
// selection or the editing cursor. What an entry or a confirmed value means is
// decided by the callbacks in the records, which belong to the menu modules.
//
// Every record is a constant, statically initialised object of its menu module
// (texts, ids, callbacks, parent); the engine keeps the selection or cursor in
// the state object the record points to, so a menu reopens where it was left.
// All operations run on the main thread. Each whole-screen drawing holds the UI
// lock (LcdDriverLock) from stopping the effects to registering the new ones.
#include <cstdint>

struct LcdMenu;

// One entry of a list: its label and the id the list's selectCb dispatches on
// (numbered per menu from 100 upwards).
struct LcdMenuItem {
    const char* text;
    std::uint16_t id;
};

using LcdMenuSelectCb = void (*)(std::uint16_t id);
using LcdMenuToCb = void (*)(const LcdMenu* menu);
using LcdMenuEnterCb = void (*)();

// Where a list menu was left: the part of a list that changes, kept apart from
// its constant record.
struct LcdMenuState {
    std::uint8_t sel;        // selected entry
    std::uint32_t cursorRow; // row (0 or 1) of the selected entry
};

// A list menu: two entries visible, the selected one marked by a block. The
// record is constant (constexpr where its module can); only *state changes.
struct LcdMenu {
    std::uint8_t count; // entries, at least 1
    const LcdMenuItem* items;
    LcdMenuSelectCb selectCb; // an entry chosen
    // Exit: opens the parent screen. Lists below another list give navigation's
    // LcdManager_openParent and name that list in parent.
    LcdMenuToCb toCb;
    const LcdMenu* parent; // the list an exit goes back to (null: the home screen)
    // How navigation opens this list when going back to it (labels refreshed,
    // trace printed); null: opened where it was left.
    LcdMenuEnterCb enterCb;
    LcdMenuState* state; // never null for a usable list
};

enum LcdChildKind : std::uint32_t {
    CHILD_LIST = 0,   // one of several texts, left / right
    CHILD_TOGGLE = 1, // one of two texts side by side, the chosen one blinks
    CHILD_IP = 2,     // "000.000.000.000" editor
    CHILD_HEX = 3,    // "00:00:00:00:00:00" editor, the view scrolls
    CHILD_TEXT = 4,   // free text editor
    CHILD_INFO = 5,   // one text shown
};

using LcdChildSelectCb = void (*)(int arg);
using LcdChildToCb = void (*)();
using LcdChildChangeCb = void (*)(std::uint8_t sel);

// The part of a child page that changes: the chosen text, or the cursor
// position of an editor.
struct LcdChildState {
    std::uint8_t sel;
};

// A child page opened over the current list menu. The record is constant
// (constexpr where its module can); only *state (and an editor's text buffer)
// changes.
struct LcdChildMenu {
    std::uint32_t kind; // LcdChildKind
    const char* title;  // row 0; may be null for the list, toggle and info kinds
    std::uint8_t count; // texts (list, toggle, info) or editable positions (editors, <= 30)
    // The texts; for an editor, element 0 is the module's writable text buffer.
    const char* const* items;
    LcdChildSelectCb selectCb; // confirmed (may be null); reads sel or the buffer
    LcdChildToCb toCb;         // after a confirmation and on cancel: reopens the parent
    // Left or right pressed on the page, with sel as it now is (may be null): a
    // picker whose value takes effect before it is confirmed.
    LcdChildChangeCb changeCb;
    LcdChildState* state; // never null for a usable page
};

// Largest editor the cancel copy holds.
constexpr std::uint8_t kChildTextMax = 30;

// LCD glyphs of the menus.
constexpr std::uint8_t kLcdGlyphBlock = 255;
constexpr std::uint8_t kLcdGlyphLeftArrow = 127;
constexpr std::uint8_t kLcdIconUp = 0;
constexpr std::uint8_t kLcdIconDown = 1;
constexpr std::uint8_t kLcdIconRight = 2;

// 16 spaces, to clear a row.
extern const char spaceString[17];

// ---- list menus (all but open do nothing for a null menu or state) ----------
// Null: prints "Menu Open Fail". Otherwise reloads the default icons and draws.
void LcdMenu_open(const LcdMenu* menu);
void LcdMenu_show(const LcdMenu* menu);
void LcdMenu_up(const LcdMenu* menu);
void LcdMenu_down(const LcdMenu* menu);
void LcdMenu_left(const LcdMenu* menu);
void LcdMenu_right(const LcdMenu* menu);
// Calls selectCb with the selected entry's id; the callback draws what follows.
void LcdMenu_select(const LcdMenu* menu);
// Calls toCb with the menu.
void LcdMenu_exit(const LcdMenu* menu);

// ---- child pages (all do nothing for a null record or state) ------------------
// Saves the cancel point (sel, and an editor's text), then draws.
void LcdChildMenu_open(const LcdChildMenu* child);
void LcdChildMenu_show(const LcdChildMenu* child);
void LcdChildMenu_up(const LcdChildMenu* child);
void LcdChildMenu_down(const LcdChildMenu* child);
void LcdChildMenu_left(const LcdChildMenu* child);
void LcdChildMenu_right(const LcdChildMenu* child);
// Confirms: an IP editor first validates (a group above 255 shows "Invalid IP!"
// and stays); then selectCb(0) when set, then toCb() always.
void LcdChildMenu_select(const LcdChildMenu* child);
// The engine's own check of a confirmation: for an IP editor whose text has a
// group above 255 the notice "Invalid IP!", otherwise null.
const char* LcdChildMenu_refusal(const LcdChildMenu* child);
// Cancels: restores the cancel point and calls toCb().
void LcdChildMenu_exit(const LcdChildMenu* child);

// Loads a picker's sel from a stored setting; a value beyond its texts leaves
// sel as it was.
void LcdChildMenu_load(const LcdChildMenu* child, unsigned int value);

// Column that centres text on a 16-column row (0 for 16 or more characters).
std::uint8_t LcdChildMenu_center(const char* text);
// Row 1 cleared, cursor hidden, "Invalid IP!" centred on row 1.
void LcdChildMenu_warn();
// Effects stopped, both rows cleared, "Rebooting...!" centred on row 1.
void LcdChildMenu_reboot();
