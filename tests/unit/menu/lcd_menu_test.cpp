// The menu engine driven by front-panel presses through the menu manager, on
// records of this file: list drawing and moving, pickers and toggles, the IP,
// MAC and text editors with their cancel points and the IP warning.
#include "panel_fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include "menu/lcd_menu.h"
#include "platform/sim/devices/board_model.h"

using txtest::kDown;
using txtest::kExit;
using txtest::kLeft;
using txtest::kRight;
using txtest::kSelect;
using txtest::kUp;
using txtest::lcd_row;
using txtest::lcd_screen;
using Screen = std::array<std::string, 2>;

namespace {

// What the callbacks saw.
int g_selected = -1; // id of the last list entry chosen
int g_confirms = 0;  // child selectCb calls
int g_returns = 0;   // child toCb calls
std::string g_confirmedText;

void list_select(std::uint16_t id) {
    g_selected = id;
}
void list_exit(const LcdMenu*) {}

// The parent list every child page returns to.
const LcdMenuItem kParentItems[] = {{"Parent", 100}};
LcdMenuState g_parentState = {};
const LcdMenu g_parent = {1,       kParentItems, list_select,   list_exit,
                          nullptr, nullptr,      &g_parentState};

char g_text[32];
void child_confirm(int arg) {
    EXPECT_EQ(arg, 0);
    ++g_confirms;
    g_confirmedText = g_text;
}
void child_return() {
    ++g_returns;
    LcdManager_opentMenu(&g_parent);
}

const LcdMenuItem kOneItem[] = {{"Only entry", 100}};
LcdMenuState g_oneState = {};
const LcdMenu g_one = {1, kOneItem, list_select, list_exit, nullptr, nullptr, &g_oneState};

const LcdMenuItem kLongItems[] = {
    {"Default set", 100}, {"Firmware update", 101}, {"System reboot", 102}, {"Codec reboot", 103}};
LcdMenuState g_longState = {};
const LcdMenu g_long = {4, kLongItems, list_select, list_exit, nullptr, nullptr, &g_longState};

const char* const kLevels[] = {"Low", "Middle", "High"};
LcdChildState g_pickerState = {0};
const LcdChildMenu g_picker = {CHILD_LIST,    "Level",      3,       kLevels,
                               child_confirm, child_return, nullptr, &g_pickerState};

// A picker whose value takes effect as it moves.
std::vector<int> g_changes;
void picker_change(std::uint8_t sel) {
    g_changes.push_back(sel);
}
LcdChildState g_liveState = {0};
const LcdChildMenu g_live = {CHILD_LIST,   "Level",       3,           kLevels, child_confirm,
                             child_return, picker_change, &g_liveState};

// Lists below another list: the exit goes back to the parent, through its
// enter callback where it has one.
int g_enters = 0;
void entered_enter();
LcdMenuState g_enteredState = {};
const LcdMenu g_entered = {1,       kParentItems,  list_select,    list_exit,
                           nullptr, entered_enter, &g_enteredState};
void entered_enter() {
    ++g_enters;
    LcdManager_opentMenu(&g_entered);
}
LcdMenuState g_belowLongState = {};
const LcdMenu g_belowLong = {1,       kOneItem, list_select,      LcdManager_openParent,
                             &g_long, nullptr,  &g_belowLongState};
LcdMenuState g_belowEnteredState = {};
const LcdMenu g_belowEntered = {1,          kOneItem, list_select,         LcdManager_openParent,
                                &g_entered, nullptr,  &g_belowEnteredState};

const char* const kOnOff[] = {"ON", "OFF"};
LcdChildState g_toggleState = {0};
const LcdChildMenu g_toggle = {CHILD_TOGGLE,  "Embedded audio", 2,       kOnOff,
                               child_confirm, child_return,     nullptr, &g_toggleState};

const char* const kEdited[] = {g_text};
LcdChildState g_ipState = {0};
const LcdChildMenu g_ip = {CHILD_IP,      "IP address", 15,      kEdited,
                           child_confirm, child_return, nullptr, &g_ipState};
LcdChildState g_macState = {0};
const LcdChildMenu g_mac = {CHILD_HEX,     "WDS MAC1",   17,      kEdited,
                            child_confirm, child_return, nullptr, &g_macState};
LcdChildState g_textEditorState = {0};
const LcdChildMenu g_textEditor = {CHILD_TEXT,    "SSID",       16,      kEdited,
                                   child_confirm, child_return, nullptr, &g_textEditorState};

const char* const kInfo[] = {"Version: 4.7"};
LcdChildState g_infoState = {0};
const LcdChildMenu g_info = {CHILD_INFO, "Model",      1,       kInfo,
                             nullptr,    child_return, nullptr, &g_infoState};

class Engine : public txtest::PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        g_selected = -1;
        g_confirms = 0;
        g_returns = 0;
        g_confirmedText.clear();
        std::memset(g_text, 0, sizeof g_text);
        for (const LcdMenu* m : {&g_parent, &g_one, &g_long}) {
            m->state->sel = 0;
            m->state->cursorRow = 0;
        }
        LcdManager_opentMenu(&g_parent);
        LcdManager_setOpenState(1);
        console_.take();
    }

    // Opens a child page over the parent, as a menu module's enter handler does.
    static void open(const LcdChildMenu* child, std::uint8_t sel, const char* text = nullptr) {
        if (text != nullptr)
            std::strcpy(g_text, text);
        child->state->sel = sel;
        LcdManager_openChildMenu(child);
        DisplayManager_pass();
    }
    static void open(const LcdMenu* menu) {
        LcdManager_opentMenu(menu);
        DisplayManager_pass();
    }

    static int cursor_col() { return sim::board_lcd().cursor_column(); }
    static bool cursor_blinks() {
        const sim::Hd44780Model m = sim::board_lcd();
        return m.cursor_on() && m.blink_on() && m.cursor_line() == 1;
    }
};

} // namespace

TEST_F(Engine, AListOfOneEntryHasNoArrowAndAnEmptySecondRow) {
    open(&g_one);
    EXPECT_EQ(lcd_screen(), (Screen{"#Only entry     ", "                "}));
    press(kDown);
    press(kUp);
    EXPECT_EQ(lcd_screen(), (Screen{"#Only entry     ", "                "}));
    press(kSelect);
    EXPECT_EQ(g_selected, 100);
}

TEST_F(Engine, ListRowsKeepTheSelectionAndLabelsBesideAnArrowScrollInFourteenColumns) {
    open(&g_long);
    // The down arrow leaves "Firmware update" (15) 14 columns: it scrolls.
    EXPECT_EQ(lcd_screen(), (Screen{"#Default set    ", " Firmware updatv"}));
    effect_steps(3);
    EXPECT_EQ(lcd_row(1), " irmware updatev");

    press(kDown); // selection moves to row 1, the list does not scroll
    EXPECT_EQ(lcd_screen(), (Screen{" Default set    ", "#Firmware updatv"}));
    press(kDown); // the list scrolls: row 0 gets the up arrow
    EXPECT_EQ(lcd_screen(), (Screen{" Firmware updat^", "#System reboot v"}));
    press(kDown); // the last entry: no down arrow, and room for 15 columns
    EXPECT_EQ(lcd_screen(), (Screen{" System reboot ^", "#Codec reboot   "}));
    press(kDown);
    EXPECT_EQ(lcd_screen(), (Screen{" System reboot ^", "#Codec reboot   "}));
    press(kUp); // selection moves to row 0
    EXPECT_EQ(lcd_screen(), (Screen{"#System reboot ^", " Codec reboot   "}));
    press(kUp, 2);
    EXPECT_EQ(lcd_screen(), (Screen{"#Default set    ", " Firmware updatv"}));
    press(kLeft);
    press(kRight);
    EXPECT_EQ(lcd_screen(), (Screen{"#Default set    ", " Firmware updatv"}));
    press(kDown);
    press(kSelect);
    EXPECT_EQ(g_selected, 101);
}

TEST_F(Engine, PickerShowsItsArrowsStopsAtBothEndsAndCancelRestoresTheChoice) {
    open(&g_picker, 1);
    EXPECT_EQ(lcd_screen(), (Screen{"     Level      ", "<    Middle    >"}));
    press(kRight);
    EXPECT_EQ(lcd_row(1), "<     High      ");
    press(kRight); // the last text: nothing
    EXPECT_EQ(lcd_row(1), "<     High      ");
    press(kLeft, 2);
    EXPECT_EQ(lcd_row(1), "      Low      >");
    press(kLeft);
    press(kUp);
    press(kDown);
    EXPECT_EQ(lcd_row(1), "      Low      >");
    press(kExit);
    EXPECT_EQ(g_picker.state->sel, 1);
    EXPECT_EQ(g_confirms, 0);
    EXPECT_EQ(g_returns, 1);
    EXPECT_EQ(lcd_row(0), "#Parent         ");

    open(&g_picker, 1);
    press(kRight);
    press(kSelect);
    EXPECT_EQ(g_picker.state->sel, 2);
    EXPECT_EQ(g_confirms, 1);
    EXPECT_EQ(g_returns, 1 + 1);
    // Commands go to the list again.
    press(kSelect);
    EXPECT_EQ(g_selected, 100);
}

TEST_F(Engine, PickerChangeCallbackHearsLeftAndRightWithTheNewChoiceOnly) {
    g_changes.clear();
    open(&g_live, 0);
    press(kRight);
    press(kRight);
    press(kLeft);
    press(kUp);
    press(kDown);
    EXPECT_EQ(g_changes, (std::vector<int>{1, 2, 1}));
    press(kExit); // the cancel is the toCb's business
    press(kSelect);
    EXPECT_EQ(g_changes.size(), 3u);
    EXPECT_EQ(g_live.state->sel, 0);
    // A page without the callback moves as before.
    open(&g_picker, 0);
    press(kRight);
    EXPECT_EQ(lcd_row(1), "<    Middle    >");
}

TEST_F(Engine, ExitOfAListBelowAnotherGoesBackToItsParent) {
    // Without an enter callback the parent opens where it was left.
    open(&g_long);
    press(kDown, 2);
    open(&g_belowLong);
    press(kExit);
    EXPECT_EQ(LcdManager_currentMenu(), &g_long);
    EXPECT_EQ(lcd_screen(), (Screen{" Firmware updat^", "#System reboot v"}));
    // With one, the parent's own opening runs (labels, trace).
    g_enters = 0;
    open(&g_belowEntered);
    press(kExit);
    EXPECT_EQ(g_enters, 1);
    EXPECT_EQ(LcdManager_currentMenu(), &g_entered);
    // The top of a tree has no parent: its exit is its own toCb.
    LcdManager_openParent(&g_entered);
    EXPECT_EQ(LcdManager_currentMenu(), &g_entered);
    EXPECT_EQ(g_enters, 1);
}

TEST_F(Engine, ToggleBlinksTheChoiceVisibleFirstOnOpeningAndBlankFirstAfterAChange) {
    open(&g_toggle, 0);
    // "ON" ends in column 6, "OFF" starts in column 8.
    EXPECT_EQ(lcd_screen(), (Screen{" Embedded audio ", "     ON/OFF     "}));
    effect_steps(1);
    EXPECT_EQ(lcd_row(1), "       /OFF     ");
    effect_steps(1);
    EXPECT_EQ(lcd_row(1), "     ON/OFF     ");
    press(kRight);
    EXPECT_EQ(lcd_row(1), "     ON/        ");
    effect_steps(1);
    EXPECT_EQ(lcd_row(1), "     ON/OFF     ");
    press(kRight); // already the second
    press(kLeft);
    EXPECT_EQ(lcd_row(1), "       /OFF     ");
    press(kSelect);
    EXPECT_EQ(g_toggle.state->sel, 0);
    EXPECT_EQ(g_confirms, 1);
}

TEST_F(Engine, IpEditorDigitLimitsLookAtTheDigitsToTheLeft) {
    struct Case {
        const char* text;
        std::uint8_t cursor;
        std::vector<int> keys;
        const char* after;
    } cases[] = {
        {"255.255.255.255", 1, {kUp}, "205.255.255.255"},
        {"000.000.000.000", 0, {kDown}, "200.000.000.000"},
        {"200.000.000.000", 1, {kDown}, "250.000.000.000"}, // tens under 2 wrap to 5
        {"100.000.000.000", 1, {kDown}, "190.000.000.000"},
        {"190.000.000.000", 1, {kUp}, "100.000.000.000"},
        {"255.000.000.000", 2, {kUp}, "250.000.000.000"}, // units under 25 stop at 5
        {"250.000.000.000", 2, {kDown}, "255.000.000.000"},
        {"249.000.000.000", 2, {kUp}, "240.000.000.000"}, // tens 4: units run to 9
        {"000.000.000.000", 0, {kUp, kUp, kUp}, "000.000.000.000"},
        {"192.168.001.001", 14, {kUp, kUp}, "192.168.001.003"},
    };
    for (const Case& c : cases) {
        open(&g_ip, c.cursor, c.text);
        for (int k : c.keys)
            press(k);
        EXPECT_STREQ(g_text, c.after) << c.text;
        EXPECT_EQ(lcd_row(1), std::string(c.after) + " ") << c.text;
        EXPECT_EQ(cursor_col(), c.cursor) << c.text;
        press(kExit);
    }
}

TEST_F(Engine, IpEditorCursorSkipsTheDotsAndStopsAtBothEnds) {
    open(&g_ip, 2, "192.168.001.001");
    EXPECT_EQ(lcd_screen(), (Screen{"   IP address   ", "192.168.001.001 "}));
    EXPECT_TRUE(cursor_blinks());
    EXPECT_EQ(cursor_col(), 2);
    press(kRight);
    EXPECT_EQ(cursor_col(), 4);
    press(kLeft);
    EXPECT_EQ(cursor_col(), 2);
    press(kLeft, 2);
    EXPECT_EQ(cursor_col(), 0);
    press(kLeft);
    EXPECT_EQ(cursor_col(), 0);
    press(kRight, 11); // 1 2 4 5 6 8 9 10 12 13 14
    EXPECT_EQ(cursor_col(), 14);
    press(kRight);
    EXPECT_EQ(cursor_col(), 14);
}

TEST_F(Engine, InvalidIpWarnsStaysAndMakesTheTextAsItIsTheNewCancelPoint) {
    open(&g_ip, 0, "000.000.000.000");
    press(kRight);
    press(kUp, 6); // tens 6 while the hundreds are 0
    press(kLeft);
    press(kUp, 2); // then hundreds 2
    ASSERT_STREQ(g_text, "260.000.000.000");
    console_.take();
    press(kSelect);
    EXPECT_EQ(lcd_screen(), (Screen{"   IP address   ", "  Invalid IP!   "}));
    EXPECT_FALSE(sim::board_lcd().cursor_on());
    EXPECT_EQ(g_confirms, 0);
    EXPECT_EQ(g_returns, 0);
    EXPECT_EQ(console_.take(), "IP Addr is 260\r\n");

    press(kRight); // leaves the warning only: the cursor has not moved
    EXPECT_EQ(lcd_screen(), (Screen{"   IP address   ", "260.000.000.000 "}));
    EXPECT_EQ(cursor_col(), 0);
    EXPECT_TRUE(cursor_blinks());
    press(kExit);
    EXPECT_STREQ(g_text, "260.000.000.000");
    EXPECT_EQ(g_confirms, 0);
    EXPECT_EQ(g_returns, 1);

    // Corrected, it is confirmed, and a warning is left by select as well.
    open(&g_ip, 0, "256.000.000.001");
    press(kSelect);
    EXPECT_EQ(lcd_row(1), "  Invalid IP!   ");
    press(kSelect);
    EXPECT_EQ(lcd_row(1), "256.000.000.001 ");
    press(kRight, 2);
    press(kDown);
    press(kSelect);
    EXPECT_EQ(g_confirms, 1);
    EXPECT_EQ(g_confirmedText, "255.000.000.001");
    EXPECT_EQ(g_returns, 2);
}

TEST_F(Engine, EditorsCancelToTheTextTheyOpenedWith) {
    open(&g_ip, 4, "192.168.001.001");
    press(kUp);
    press(kRight);
    press(kDown);
    ASSERT_STRNE(g_text, "192.168.001.001");
    press(kExit);
    EXPECT_STREQ(g_text, "192.168.001.001");
    EXPECT_EQ(g_ip.state->sel, 4);
    EXPECT_EQ(g_confirms, 0);
}

TEST_F(Engine, MacEditorScrollsTheViewToKeepTheCursorOnTheGlass) {
    g_mac.state->sel = 9;
    open(&g_mac, 9, "00:1A:2B:3C:4D:5E");
    // Always from its first character.
    EXPECT_EQ(lcd_screen(), (Screen{"    WDS MAC1    ", "00:1A:2B:3C:4D:5"}));
    EXPECT_EQ(cursor_col(), 0);
    press(kRight, 10); // 1 3 4 6 7 9 10 12 13 15
    EXPECT_EQ(cursor_col(), 15);
    EXPECT_EQ(lcd_row(1), "00:1A:2B:3C:4D:5");
    console_.take();
    press(kRight); // index 16: the view moves one character
    EXPECT_EQ(lcd_row(1), "0:1A:2B:3C:4D:5E");
    EXPECT_EQ(cursor_col(), 15);
    EXPECT_EQ(console_.take(), "m_shiftByte is 1\nmenu itemSelect is 16\n");
    press(kRight);
    EXPECT_EQ(cursor_col(), 15);
    press(kUp); // E -> F -> 0
    EXPECT_EQ(lcd_row(1), "0:1A:2B:3C:4D:5F");
    press(kUp);
    EXPECT_EQ(lcd_row(1), "0:1A:2B:3C:4D:50");
    press(kDown);
    EXPECT_EQ(lcd_row(1), "0:1A:2B:3C:4D:5F");
    press(kLeft, 2); // 15, then 13 over the ':' at 14
    EXPECT_EQ(cursor_col(), 12);
    press(kLeft, 9); // down to index 0: the view comes back
    EXPECT_EQ(lcd_row(1), "00:1A:2B:3C:4D:5");
    EXPECT_EQ(cursor_col(), 0);
    press(kRight);
    press(kUp);
    EXPECT_EQ(lcd_row(1), "01:1A:2B:3C:4D:5");
    press(kSelect);
    EXPECT_EQ(g_confirmedText, "01:1A:2B:3C:4D:5F");
}

TEST_F(Engine, HexDigitsRunZeroToNineThenAToF) {
    open(&g_mac, 0, "9A:00:00:00:00:00");
    press(kUp);
    EXPECT_EQ(g_text[0], 'A');
    press(kDown);
    EXPECT_EQ(g_text[0], '9');
    press(kRight);
    press(kDown);
    EXPECT_EQ(g_text[1], '9');
    press(kRight, 1); // over ':'
    press(kDown);
    EXPECT_EQ(g_text[3], 'F');
}

TEST_F(Engine, TextEditorCyclesEndDigitsCapitalsSmallThenPunctuation) {
    // Every character of the cycle in order, from the end of the text round to it.
    std::string expected(1, '\0');
    for (int c = 48; c <= 57; ++c)
        expected += static_cast<char>(c);
    for (int c = 65; c <= 90; ++c)
        expected += static_cast<char>(c);
    for (int c = 97; c <= 122; ++c)
        expected += static_cast<char>(c);
    for (int lo : {33, 58, 91, 123})
        for (int c = lo; c <= (lo == 33 ? 47 : lo == 58 ? 64 : lo == 91 ? 96 : 126); ++c)
            expected += static_cast<char>(c);
    ASSERT_EQ(expected.size(), 95u);

    open(&g_textEditor, 3, "abc");
    std::string up(1, g_text[3]);
    for (std::size_t i = 1; i <= expected.size(); ++i) {
        press(kUp);
        up += g_text[3];
    }
    EXPECT_EQ(up, expected + '\0');
    std::string down(1, g_text[3]);
    for (std::size_t i = 1; i <= expected.size(); ++i) {
        press(kDown);
        down += g_text[3];
    }
    EXPECT_EQ(down, std::string(1, '\0') + std::string(expected.rbegin(), expected.rend()));
    press(kExit);
}

TEST_F(Engine, TextEditorShowsItsOwnGlyphsAndEndsTheTextAtANul) {
    open(&g_textEditor, 1, "a~z");
    EXPECT_EQ(lcd_screen(), (Screen{"      SSID      ", "a?z             "}));
    EXPECT_EQ(txtest::lcd_codes(1, 1, 1), "\x05"); // the tilde glyph
    press(kUp); // '~' -> end of text: what follows is no longer shown
    EXPECT_EQ(lcd_row(1), "a               ");
    EXPECT_EQ(g_text[2], 'z');
    press(kRight); // the cursor still moves over it
    EXPECT_EQ(cursor_col(), 2);
    press(kUp); // 'z' -> '!'
    press(kLeft);
    press(kDown); // end of text -> '~'
    EXPECT_EQ(std::string(g_text, 3), "a~!");
    press(kSelect);
    EXPECT_EQ(g_confirmedText, "a~!");
    // Back on a list, the default icons are loaded again.
    EXPECT_EQ(sim::board_lcd().cgram(5 * 8 + 7), 0x1F);
}

TEST_F(Engine, InfoPageShowsItsTextAndNeverMoves) {
    open(&g_info, 0);
    EXPECT_EQ(lcd_screen(), (Screen{"     Model      ", "Version: 4.7    "}));
    press(kRight);
    press(kLeft);
    press(kUp);
    EXPECT_EQ(g_info.state->sel, 0);
    EXPECT_EQ(lcd_screen(), (Screen{"     Model      ", "Version: 4.7    "}));
    press(kSelect); // no callback: straight back to the parent
    EXPECT_EQ(g_returns, 1);
    EXPECT_EQ(lcd_row(0), "#Parent         ");
}

TEST_F(Engine, OpeningANullMenuSaysSoAndLeavesTheScreen) {
    const Screen before = lcd_screen();
    LcdMenu_open(nullptr);
    EXPECT_EQ(console_.take(), "Menu Open Fail\n");
    EXPECT_EQ(lcd_screen(), before);
}

TEST_F(Engine, CentringAndTheRebootScreen) {
    struct {
        const char* text;
        int col;
    } cases[] = {{"A", 7},
                 {"Invalid IP!", 2},
                 {"Rebooting...!", 1},
                 {"16 characters..!", 0},
                 {"more than sixteen", 0},
                 {"", 8}};
    for (const auto& c : cases)
        EXPECT_EQ(LcdChildMenu_center(c.text), c.col) << c.text;

    DisplayManager_setBlink(0, 0, "blinking", 1);
    LcdChildMenu_reboot();
    effect_steps(2);
    EXPECT_EQ(lcd_screen(), (Screen{"                ", " Rebooting...!  "}));
}
