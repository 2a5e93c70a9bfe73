// Menu engine: drawing, moving and editing rules of list menus and child pages.
#include "menu/lcd_menu.h"

#include <cstring>

#include "hw/lcd_driver.h"
#include "menu/display_manager.h"
#include "menu/lcdmenu_common.h"
#include "platform/platform.h"

// Sixteen spaces and the terminator. Writers that blank only part of a row pass a suffix of it, so
// it must stay exactly one row wide.
const char spaceString[17] = "                ";

namespace {

constexpr std::uint8_t kRowWidth = 16;
constexpr std::uint8_t kLastColumn = 15;
// Column 0 holds the selection block, so labels start at column 1 and may use the remaining 15
// columns.
constexpr std::uint8_t kLabelColumn = 1;
constexpr std::uint8_t kLabelWidth = 15;
// Leaves column 15 free for the up or down arrow that shares the label's row.
constexpr std::uint8_t kLabelWidthBesideArrow = 14;
// Column of the toggle's '/'. The first text ends just before it and the second starts one column
// after it.
constexpr std::uint8_t kToggleSlash = 7;

// The single child page that can be open: its cancel point, the toggle's first
// drawing, the IP editor's warning and the MAC editor's view.
std::uint8_t m_childMenuSel = 0;
// Holds the editor's text as it was when the page opened, for LcdChildMenu_exit to restore. Only
// cancel_len bytes are copied, so it is not necessarily terminated.
char m_childMenuText[kChildTextMax] = {};
// Set by LcdChildMenu_open and cleared by the first toggle drawing, so only that first drawing
// starts with the chosen text visible.
std::uint8_t m_enterChildMenu = 0;
// Set when an IP confirmation is refused. While it is set, every key of the IP page reopens the
// page instead of acting.
std::uint8_t m_warnEn = 0;
// Index of the MAC text character shown at column 0. The cursor column is sel minus this value.
std::uint8_t m_shiftByte = 0;

constexpr char kInvalidIp[] = "Invalid IP!";

// The three editor kinds share the text buffer in items[0], the cancel copy and the blinking
// cursor.
bool is_editor(const LcdChildMenu* c) {
    return c->kind == CHILD_IP || c->kind == CHILD_HEX || c->kind == CHILD_TEXT;
}

// An editor's text buffer: element 0 of its items, owned (and writable) by the
// menu module.
char* edit_buffer(const LcdChildMenu* c) {
    return c->items != nullptr ? const_cast<char*>(c->items[0]) : nullptr;
}

// Caps the copy at the size of m_childMenuText. For example, an IP editor with count 15 copies 15
// bytes, and any count above 30 copies 30.
std::size_t cancel_len(const LcdChildMenu* c) {
    return c->count < kChildTextMax ? c->count : kChildTextMax;
}

// Effects are stopped first so that no scroll or blink registered for the old screen draws over
// the blanked rows.
void clear_screen() {
    DisplayManager_stopAllMotion();
    LcdDriver_putString(0, 0, spaceString);
    LcdDriver_putString(1, 0, spaceString);
    LcdDriver_cursorOff();
}

// ---- IP editor -----------------------------------------------------------------
// Groups of three digits at 0-2, 4-6, 8-10, 12-14; the limits look only at the
// digits to the left of the one changed.
char ip_up(const char* t, std::uint8_t sel) {
    // p is the digit's place within its group. For example, sel 9 gives p 1, so the group starts
    // at 8, with the hundreds at t[8] and the tens at t[9].
    const int p = sel % 4;
    const char hundreds = t[sel - p];
    const char tens = t[sel - p + 1];
    char c = static_cast<char>(t[sel] + 1);
    // Hundreds wrap after '2'. The tens stop at '5' only under a hundreds of '2'. The units stop
    // at '5' only when the hundreds is '2' and the tens is '5'; for example "25" then '5' up gives
    // '6', which wraps to '0'. Raising the hundreds after the tens can still give a group such as
    // 260, which LcdChildMenu_refusal rejects at confirmation.
    if (p == 0) {
        if (c > '2')
            c = '0';
    } else if (p == 1) {
        if (hundreds > '1' ? c > '5' : c > '9')
            c = '0';
    } else {
        if (hundreds > '1' && tens > '4' ? c > '5' : c > '9')
            c = '0';
    }
    return c;
}

// Mirrors ip_up going downwards. Under a bounding left digit, any result below '0' or above '5'
// snaps to '5'. For example, hundreds '2' and tens '8' stepped down gives '7', which becomes '5'.
char ip_down(const char* t, std::uint8_t sel) {
    const int p = sel % 4;
    const char hundreds = t[sel - p];
    const char tens = t[sel - p + 1];
    char c = static_cast<char>(t[sel] - 1);
    if (p == 0) {
        if (c < '0')
            c = '2';
    } else if (p == 1) {
        if (hundreds > '1') {
            if (c < '0' || c > '5')
                c = '5';
        } else if (c < '0') {
            c = '9';
        }
    } else {
        if (hundreds > '1' && tens > '4') {
            if (c < '0' || c > '5')
                c = '5';
        } else if (c < '0') {
            c = '9';
        }
    }
    return c;
}

// ---- hexadecimal editor: 0-9, A-F ---------------------------------------------
char hex_up(char c) {
    // '9' + 1 lands on ':', between the digits and 'A', so it jumps to 'A'. 'F' + 1 wraps to '0'.
    ++c;
    if (c > '9' && c < 'A')
        c = 'A';
    else if (c > 'F')
        c = '0';
    return c;
}

// '0' - 1 wraps to 'F', and 'A' - 1 ('@') drops back to '9'.
char hex_down(char c) {
    --c;
    if (c < '0')
        c = 'F';
    else if (c > '9' && c < 'A')
        c = '9';
    return c;
}

// ---- text editor: end of text, digits, capitals, small letters, then the
// punctuation runs 33-47, 58-64, 91-96, 123-126, and round again -------------
struct TextJump {
    unsigned char from;
    unsigned char to;
};
// Stepping up goes 0, 48-57, 65-90, 97-122, 33-47, 58-64, 91-96, 123-126 and back to 0. Each
// target appears once, so text_down can reverse a jump by its target.
constexpr TextJump kTextCycle[] = {{0, 48},  {57, 65}, {90, 97},  {122, 33},
                                   {47, 58}, {64, 91}, {96, 123}, {126, 0}};

// Returns the target of the first jump starting at this character, otherwise the next code.
char text_up(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    for (const TextJump& j : kTextCycle)
        if (c == j.from)
            return static_cast<char>(j.to);
    return static_cast<char>(c + 1);
}

// A character that is some jump's target goes back to that jump's source. For example, 'A' (65)
// goes down to '9' (57) and 0 goes down to 126; any other character steps back one code.
char text_down(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    for (const TextJump& j : kTextCycle)
        if (c == j.to)
            return static_cast<char>(j.from);
    return static_cast<char>(c - 1);
}

// Changes the character under the cursor by one step of the page's alphabet and redraws. List,
// toggle and info pages fall to the default case, so up and down leave them unchanged.
void edit(const LcdChildMenu* c, bool up) {
    char* t = edit_buffer(c);
    if (t == nullptr || c->state->sel >= c->count)
        return;
    switch (c->kind) {
    case CHILD_IP:
        if (c->state->sel % 4 == 3)
            return; // never under the cursor: moves skip the dots
        t[c->state->sel] = up ? ip_up(t, c->state->sel) : ip_down(t, c->state->sel);
        break;
    case CHILD_HEX:
        t[c->state->sel] = up ? hex_up(t[c->state->sel]) : hex_down(t[c->state->sel]);
        break;
    case CHILD_TEXT:
        t[c->state->sel] = up ? text_up(t[c->state->sel]) : text_down(t[c->state->sel]);
        break;
    default:
        return;
    }
    LcdChildMenu_show(c);
}

// One position of a MAC editor move, with the view kept around the cursor.
void hex_step(const LcdChildMenu* c, int dir) {
    // The view moves by at most one character per step. For example, with shift 0 a move to sel 16
    // gives at = 16, so the shift becomes 1 and the cursor stays at column 15.
    c->state->sel = static_cast<std::uint8_t>(c->state->sel + dir);
    const int at = c->state->sel - m_shiftByte;
    if (at < 0) {
        --m_shiftByte;
        platform::console_printf("m_shiftByte is %d\n", m_shiftByte);
    } else if (at > kLastColumn) {
        ++m_shiftByte;
        platform::console_printf("m_shiftByte is %d\n", m_shiftByte);
    }
    platform::console_printf("menu itemSelect is %d\n", c->state->sel);
}

// Moves the selection or cursor one place, skipping a separator, and redraws. An info page is only
// redrawn, and kinds above CHILD_INFO are ignored.
void move(const LcdChildMenu* c, int dir) {
    if (c->kind == CHILD_INFO) {
        LcdChildMenu_show(c);
        return;
    }
    if (c->kind > CHILD_INFO)
        return;
    // Stops at both ends instead of wrapping, so a toggle with count 2 only moves between 0 and 1.
    if (dir < 0 ? c->state->sel == 0 : c->state->sel + 1 >= c->count)
        return;
    const char* t = is_editor(c) ? edit_buffer(c) : nullptr;
    if (is_editor(c) && t == nullptr)
        return;
    // The separator a move must not stop on, and whether one more step stays inside.
    const char sep = c->kind == CHILD_IP ? '.' : c->kind == CHILD_HEX ? ':' : '\0';
    auto can_skip = [&] {
        const int next = c->state->sel + dir;
        return sep != '\0' && t[c->state->sel] == sep && next >= 0 && next < c->count;
    };
    // The MAC editor steps through hex_step so the view follows each step, including the separator
    // skip.
    if (c->kind == CHILD_HEX) {
        hex_step(c, dir);
        if (can_skip())
            hex_step(c, dir);
    } else {
        c->state->sel = static_cast<std::uint8_t>(c->state->sel + dir);
        if (can_skip())
            c->state->sel = static_cast<std::uint8_t>(c->state->sel + dir);
    }
    LcdChildMenu_show(c);
}

} // namespace

// ---- list menus ---------------------------------------------------------------

void LcdMenu_open(const LcdMenu* menu) {
    if (menu == nullptr) {
        platform::console_printf("Menu Open Fail\n");
        return;
    }
    // The lock is held across both the icon reload and the drawing.
    LcdDriverLock ui;
    // Undoes the glyph changes of a text editor.
    LcdDriver_setDefaultIcon();
    LcdMenu_show(menu);
}

void LcdMenu_show(const LcdMenu* menu) {
    if (menu == nullptr || menu->count == 0 || menu->items == nullptr || menu->state == nullptr)
        return;
    LcdDriverLock ui;
    clear_screen();
    const LcdMenuState& st = *menu->state;
    // Any nonzero cursorRow counts as row 1.
    const std::uint8_t row = st.cursorRow != 0 ? 1 : 0;
    LcdDriver_putChar(row, 0, kLcdGlyphBlock);
    // The selection keeps its row; the other row shows its neighbour.
    const int top = row == 1 && st.sel > 0 ? st.sel - 1 : st.sel;
    const int bottom = top + 1;
    const bool has_bottom = bottom < menu->count;
    // The up arrow shows when entries lie above the top row, the down arrow when entries lie
    // beyond the bottom row. Either arrow narrows its row's label to 14 columns. For example, with
    // count 5 and rows 2/3 both arrows show; with rows 3/4 only the up arrow shows.
    const bool up_arrow = top != 0;
    const bool down_arrow = has_bottom && bottom != menu->count - 1;
    if (up_arrow)
        LcdDriver_putChar(0, kLastColumn, kLcdIconUp);
    if (down_arrow)
        LcdDriver_putChar(1, kLastColumn, kLcdIconDown);
    DisplayManager_setDynamic(0, kLabelColumn, menu->items[top].text,
                              up_arrow ? kLabelWidthBesideArrow : kLabelWidth);
    if (has_bottom)
        DisplayManager_setDynamic(1, kLabelColumn, menu->items[bottom].text,
                                  down_arrow ? kLabelWidthBesideArrow : kLabelWidth);
}

// The block moves to row 0 and stays there, so the view scrolls only when the selection passes the
// top row. For example, sel 4 on row 1 becomes sel 3 on row 0, which shows the same two entries.
void LcdMenu_up(const LcdMenu* menu) {
    if (menu == nullptr || menu->state == nullptr || menu->state->sel == 0)
        return;
    LcdMenuState& st = *menu->state;
    --st.sel;
    if (st.cursorRow == 1)
        st.cursorRow = 0;
    LcdMenu_show(menu);
}

void LcdMenu_down(const LcdMenu* menu) {
    if (menu == nullptr || menu->state == nullptr || menu->state->sel + 1 >= menu->count)
        return;
    LcdMenuState& st = *menu->state;
    ++st.sel;
    if (st.cursorRow == 0)
        st.cursorRow = 1;
    LcdMenu_show(menu);
}

// Left and right have no effect on list menus.
void LcdMenu_left(const LcdMenu*) {}

void LcdMenu_right(const LcdMenu*) {}

void LcdMenu_select(const LcdMenu* menu) {
    if (menu == nullptr || menu->selectCb == nullptr || menu->items == nullptr ||
        menu->state == nullptr || menu->state->sel >= menu->count)
        return;
    menu->selectCb(menu->items[menu->state->sel].id);
}

void LcdMenu_exit(const LcdMenu* menu) {
    if (menu == nullptr || menu->toCb == nullptr)
        return;
    menu->toCb(menu);
}

// ---- child pages ------------------------------------------------------------------

void LcdChildMenu_open(const LcdChildMenu* child) {
    if (child == nullptr || child->state == nullptr)
        return;
    m_childMenuSel = child->state->sel;
    if (is_editor(child)) {
        const char* t = edit_buffer(child);
        if (t != nullptr)
            std::memcpy(m_childMenuText, t, cancel_len(child));
    }
    // Makes the next toggle drawing start with the chosen text visible.
    m_enterChildMenu = 1;
    // Opening always leaves the warning state.
    m_warnEn = 0;
    if (child->kind == CHILD_HEX) {
        // The MAC editor always starts at its first character.
        m_shiftByte = 0;
        child->state->sel = 0;
    }
    LcdChildMenu_show(child);
}

// Clears both rows before drawing, so a kind above CHILD_INFO leaves a blank screen.
void LcdChildMenu_show(const LcdChildMenu* child) {
    if (child == nullptr || child->state == nullptr)
        return;
    LcdDriverLock ui;
    clear_screen();
    if (child->kind > CHILD_INFO)
        return;
    const bool editor = is_editor(child);
    if (child->title != nullptr) {
        // Editor titles are written once. The titles of the other kinds are registered with
        // DisplayManager at full row width.
        const std::uint8_t col = LcdChildMenu_center(child->title);
        if (editor)
            LcdDriver_putString(0, col, child->title);
        else
            DisplayManager_setDynamic(0, col, child->title, kRowWidth);
    }
    if (child->items == nullptr)
        return;
    const std::uint8_t sel = child->state->sel;
    switch (child->kind) {
    case CHILD_LIST: {
        if (sel >= child->count)
            return;
        const char* text = child->items[sel];
        LcdDriver_putString(1, LcdChildMenu_center(text), text);
        // A left glyph and a right icon show whether texts lie before or after the chosen one.
        if (sel > 0)
            LcdDriver_putChar(1, 0, kLcdGlyphLeftArrow);
        if (sel + 1 < child->count)
            LcdDriver_putChar(1, kLastColumn, kLcdIconRight);
        break;
    }
    case CHILD_TOGGLE: {
        const char* first = child->items[0];
        const char* second = child->items[1];
        // The first text is right-aligned to end just before the slash. For example, "ON" (length
        // 2) starts at column 5, the slash sits at 7 and the second text starts at 8. Texts of 7
        // or more characters start at 0.
        const std::size_t len = std::strlen(first);
        const auto first_col =
            static_cast<std::uint8_t>(len < kToggleSlash ? kToggleSlash - len : 0);
        const std::uint8_t second_col = kToggleSlash + 1;
        LcdDriver_putChar(1, kToggleSlash, '/');
        // The chosen text blinks: visible first right after opening, blank first
        // after a change, so a new choice first disappears for one step.
        const std::uint8_t visible = m_enterChildMenu != 0 ? 1 : 0;
        // Cleared so that every later redraw, such as after a left or right move, starts with the
        // chosen text blank.
        m_enterChildMenu = 0;
        if (sel == 0) {
            DisplayManager_setBlink(1, first_col, first, visible);
            LcdDriver_putString(1, second_col, second);
        } else {
            LcdDriver_putString(1, first_col, first);
            DisplayManager_setBlink(1, second_col, second, visible);
        }
        break;
    }
    case CHILD_IP:
    case CHILD_TEXT:
        // The text starts at column 0, so the cursor column equals the cursor position; the
        // 15-character IP form fits the row.
        if (child->kind == CHILD_TEXT)
            LcdDriver_modifyAsciiIco(); // '@', '\' and '~' have glyphs of their own
        LcdDriver_putString(1, 0, child->items[0]);
        LcdDriver_cursorBlink(1, sel);
        break;
    case CHILD_HEX: {
        const char* t = child->items[0];
        // Shows the text from the view start. The cursor column is the position relative to it.
        if (m_shiftByte <= std::strlen(t))
            LcdDriver_putString(1, 0, t + m_shiftByte);
        LcdDriver_cursorBlink(1, static_cast<std::uint8_t>(sel - m_shiftByte));
        break;
    }
    case CHILD_INFO:
        // The chosen text of an info page is drawn without title-row effects or arrows.
        if (sel < child->count)
            LcdDriver_putString(1, 0, child->items[sel]);
        break;
    default:
        break;
    }
}

void LcdChildMenu_up(const LcdChildMenu* child) {
    if (child == nullptr || child->state == nullptr)
        return;
    // Any key while the warning shows reopens the page, which also makes the current text the new
    // cancel point.
    if (child->kind == CHILD_IP && m_warnEn != 0) {
        LcdChildMenu_open(child);
        return;
    }
    // List, toggle and info pages are left unchanged by up and down.
    edit(child, true);
}

void LcdChildMenu_down(const LcdChildMenu* child) {
    if (child == nullptr || child->state == nullptr)
        return;
    if (child->kind == CHILD_IP && m_warnEn != 0) {
        LcdChildMenu_open(child);
        return;
    }
    edit(child, false);
}

void LcdChildMenu_left(const LcdChildMenu* child) {
    if (child == nullptr || child->state == nullptr)
        return;
    if (child->kind == CHILD_IP && m_warnEn != 0) {
        LcdChildMenu_open(child);
        return;
    }
    move(child, -1);
}

void LcdChildMenu_right(const LcdChildMenu* child) {
    if (child == nullptr || child->state == nullptr)
        return;
    if (child->kind == CHILD_IP && m_warnEn != 0) {
        LcdChildMenu_open(child);
        return;
    }
    move(child, +1);
}

// Confirms in order: the IP check, then selectCb(0), then toCb(). A refused IP stops before either
// callback.
void LcdChildMenu_select(const LcdChildMenu* child) {
    if (child == nullptr || child->state == nullptr)
        return;
    if (child->kind == CHILD_IP) {
        if (m_warnEn != 0) {
            // Leaving the warning renews the cancel point with the text as it is.
            LcdChildMenu_open(child);
            return;
        }
        if (LcdChildMenu_refusal(child) != nullptr) {
            m_warnEn = 1;
            LcdChildMenu_warn();
            return;
        }
    }
    if (child->selectCb != nullptr)
        child->selectCb(0);
    // Always back to the parent, whatever the callback opened.
    if (child->toCb != nullptr)
        child->toCb();
}

// check_ip_valid also returns 1 for a null buffer, so an editor without one is refused.
const char* LcdChildMenu_refusal(const LcdChildMenu* child) {
    if (child == nullptr || child->kind != CHILD_IP)
        return nullptr;
    return check_ip_valid(edit_buffer(child)) == 1 ? kInvalidIp : nullptr;
}

// Cancels: puts back the sel and editor text saved by LcdChildMenu_open, then opens the parent.
// selectCb is not called.
void LcdChildMenu_exit(const LcdChildMenu* child) {
    if (child == nullptr || child->state == nullptr)
        return;
    child->state->sel = m_childMenuSel;
    if (is_editor(child)) {
        char* t = edit_buffer(child);
        if (t != nullptr)
            std::memcpy(t, m_childMenuText, cancel_len(child));
    }
    if (child->toCb != nullptr)
        child->toCb();
}

void LcdChildMenu_load(const LcdChildMenu* child, unsigned int value) {
    if (child != nullptr && child->state != nullptr && value < child->count)
        child->state->sel = static_cast<std::uint8_t>(value);
}

// For example, "Invalid IP!" has 11 characters, which gives column (16 - 11) / 2 = 2.
std::uint8_t LcdChildMenu_center(const char* text) {
    if (text == nullptr)
        return 0;
    const std::size_t len = std::strlen(text);
    return len >= kRowWidth ? 0 : static_cast<std::uint8_t>((kRowWidth - len) / 2);
}

// Only row 1 changes, so the title stays visible above the notice.
void LcdChildMenu_warn() {
    LcdDriverLock ui;
    LcdDriver_putString(1, 0, spaceString);
    LcdDriver_cursorOff();
    LcdDriver_putString(1, LcdChildMenu_center(kInvalidIp), kInvalidIp);
}

void LcdChildMenu_reboot() {
    static constexpr char kRebooting[] = "Rebooting...!";
    LcdDriverLock ui;
    clear_screen();
    LcdDriver_putString(1, LcdChildMenu_center(kRebooting), kRebooting);
}
