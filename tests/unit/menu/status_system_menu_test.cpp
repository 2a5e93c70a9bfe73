// The Status and System branches of the front panel: the information pages
// taken from the Wi-Fi module's last report, and the four maintenance actions
// behind their Yes/No questions (factory settings, firmware update, reboots).
#include "menu_branch_fixture.h"

#include <map>
#include <regex>

#include "base/journal.h"
#include "base/web_code.h"
#include "menu/lcdmenu_status.h"
#include "menu/lcdmenu_system.h"
#include "menu/lcdmenu_wireless.h"
#include "support/update_files.h"

using txtest::kDown;
using txtest::kExit;
using txtest::kLeft;
using txtest::kRight;
using txtest::kSelect;
using txtest::kUp;
using txtest::lcd_row;
using txtest::lcd_screen;
using txtest::read_file;
using txtest::Screen;
using txtest::write_file;

namespace {

// Each test begins with the Status list and both of its sub-lists on their first entry, and with
// connect_module() already run, so that reports given with report() reach the pages.
class StatusMenu : public txtest::MenuBranchTest {
protected:
    void SetUp() override {
        MenuBranchTest::SetUp();
        // The lists keep their selection and cursor row in their state between tests; resetting
        // them makes every press count in a test start from the first entry.
        for (const LcdMenu* m : {&m_menuStatus, &m_menuWirelessInfo, &m_menuNetworkInfo}) {
            m->state->sel = 0;
            m->state->cursorRow = 0;
        }
        connect_module();
    }

    // Opens the status list's entry, then (for the two sub-lists) the sub-list's.
    static void open_status_page(int entry, int sub = -1) {
        open_branch(txtest::kTopStatus);
        press(kDown, entry);
        press(kSelect);
        // The default sub of -1 stops at the Status entry itself, which is how the About (0) and
        // WDS (3) pages are opened; a sub of 0 or more needs the entry to be one of the two
        // sub-lists, Wireless Info (1) or Networking (2).
        if (sub >= 0) {
            press(kDown, sub);
            press(kSelect);
        }
    }
};

} // namespace

TEST_F(StatusMenu, ListsShowTheirEntries) {
    open_branch(txtest::kTopStatus);
    EXPECT_EQ(console_.take(), "Enter Status Menu\n");
    EXPECT_EQ(lcd_screen(), (Screen{"#About          ", " Wireless Info v"}));
    // Three downs from About reach WDS, index 3 of four; the two-row window scrolls so that the
    // selection sits on the lower row, with the up arrow beside the entry above it.
    press(kDown, 3);
    EXPECT_EQ(lcd_screen(), (Screen{" Networking    ^", "#WDS            "}));
    press(kUp);
    press(kUp);
    press(kSelect);
    EXPECT_EQ(console_.take(), "Enter Wireless Info Menu\n");
    EXPECT_EQ(lcd_screen(), (Screen{"#Link status    ", " Channel freq  v"}));
    press(kDown, 2);
    EXPECT_EQ(lcd_screen(), (Screen{" Channel freq  ^", "#SSID           "}));
    press(kExit); // back to the Status list where it was
    EXPECT_EQ(lcd_screen(), (Screen{"#Wireless Info ^", " Networking    v"}));
    press(kDown);
    press(kSelect);
    // Leaving Wireless Info re-entered the Status list, which prints its entry line again, so this
    // take holds both lines.
    EXPECT_EQ(console_.take(), "Enter Status Menu\nEnter Network Info Menu\n");
    EXPECT_EQ(lcd_screen(), (Screen{"#IP address     ", " Netmask       v"}));
    press(kDown, 2);
    EXPECT_EQ(lcd_screen(), (Screen{" Netmask       ^", "#MAC address    "}));
    press(kExit);
    press(kExit); // the top menu, at Status
    // Two exits go from Network Info to the Status list and then to the top menu, where Status is
    // the selected lower row with Intercom above it.
    EXPECT_EQ(lcd_screen(), (Screen{" Intercom      ^", "#Status        v"}));
}

TEST_F(StatusMenu, PagesShowTheLastReportAndReturnToTheirList) {
    WifiAllInfo r = txtest::module_record();
    const std::uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x30, 0x4D, 0x5E};
    std::memcpy(r.mac, mac, 6);
    std::strcpy(r.ssid, "LongerThanSixteen!"); // shown cut to 16
    std::strcpy(r.ipAddr, "10.1.2.3");
    // A WDS word of 0 reads as ON, so the "wds" case below expects ON.
    r.wdsEnable = 0;
    report(r);
    struct Case {
        const char* name;
        int entry, sub;
        Screen page;
        Screen list_after_exit;
    } cases[] = {
        {"about",
         0,
         -1,
         {"Model: QZ-M70 TX", "Version: 4.7    "},
         {"#About          ", " Wireless Info v"}},
        {"link",
         1,
         0,
         {"Link status:    ", "       Connect  "},
         {"#Link status    ", " Channel freq  v"}},
        {"frequency",
         1,
         1,
         {"Frequency:      ", "5755            "},
         {" Link status    ", "#Channel freq  v"}},
        {"ssid",
         1,
         2,
         {"Wifi SSID:      ", "LongerThanSixtee"},
         {" Channel freq  ^", "#SSID           "}},
        {"ip",
         2,
         0,
         {"IP address:     ", "10.1.2.3        "},
         {"#IP address     ", " Netmask       v"}},
        {"netmask",
         2,
         1,
         {"Netmask:        ", "255.255.255.0   "},
         {" IP address     ", "#Netmask       v"}},
        {"mac",
         2,
         2,
         {"MAC address:    ", "001A2B304D5E    "},
         {" Netmask       ^", "#MAC address    "}},
        {"wds",
         3,
         -1,
         {"WDS status:     ", "           ON   "},
         {" Networking    ^", "#WDS            "}},
    };
    // Each case starts from a closed menu and opens its page with the same presses a user would,
    // then checks that both Select and Exit return to the list with the same entry selected.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open_status_page(c.entry, c.sub);
        EXPECT_EQ(lcd_screen(), c.page);
        // The page does not move; select and exit both go back to the list.
        press(kRight);
        EXPECT_EQ(lcd_screen(), c.page);
        press(kSelect);
        EXPECT_EQ(lcd_screen(), c.list_after_exit);
        // Select reopens the page from the list, and the Exit after it must land on the same list
        // screen.
        press(kSelect);
        press(kExit);
        EXPECT_EQ(lcd_screen(), c.list_after_exit);
        // From the list, a sub-list page needs three exits (sub-list, Status, top) and an About or
        // WDS page needs two (Status, top) to close the menu.
        press(kExit, c.sub >= 0 ? 3 : 2);
        // A zero here means the panel has left the menus entirely; stopping at once keeps later
        // cases from starting in the wrong menu.
        ASSERT_EQ(m_menu_open.load(), 0);
        for (const LcdMenu* m : {&m_menuStatus, &m_menuWirelessInfo, &m_menuNetworkInfo}) {
            m->state->sel = 0;
            m->state->cursorRow = 0;
        }
        m_menuTop.state->sel = 0;
        m_menuTop.state->cursorRow = 0;
    }
}

// The module's connected flag and WDS word have two meanings each, carried in
// their low byte (the other bytes are whatever the module left there); any
// other low byte shows "Unknown" rather than a text the page does not have.
TEST_F(StatusMenu, StateValuesAreReadFromTheLowByte) {
    // Worked cases: 0xABCD0001 has low byte 1 and reads Connect, 0xFFFFFF00 has low byte 0 and
    // reads ON, and 0x102 has low byte 2 and reads Unknown, whatever the upper bytes hold.
    struct Case {
        std::uint32_t connected, wds;
        const char* link_row;
        const char* wds_row;
    } cases[] = {
        {0, 1, "      Disconnect", "           OFF  "},
        {1, 0, "       Connect  ", "           ON   "},
        {0x100, 0x101, "      Disconnect", "           OFF  "},
        {0xABCD0001u, 0xFFFFFF00u, "       Connect  ", "           ON   "},
        {2, 2, "       Unknown  ", "         Unknown"},
        {0x102, 0xFFFFFFFFu, "       Unknown  ", "         Unknown"},
    };
    for (const Case& c : cases) {
        WifiAllInfo r = txtest::module_record();
        r.connected = c.connected;
        r.wdsEnable = c.wds;
        report(r);
        // Entry 1, sub 0 is the Link status page.
        open_status_page(1, 0);
        EXPECT_EQ(lcd_row(1), c.link_row) << c.connected;
        // Two exits go from the page through Wireless Info to the Status list, left on Wireless
        // Info (index 1); two downs from there reach WDS (index 3).
        press(kExit, 2);
        press(kDown, 2);
        press(kSelect);
        EXPECT_EQ(lcd_row(1), c.wds_row) << c.wds;
        // Three exits go from the WDS page through the Status list and the top menu to closed, and
        // the selections are reset for the next record.
        press(kExit, 3);
        m_menuStatus.state->sel = 0;
        m_menuStatus.state->cursorRow = 0;
        m_menuTop.state->sel = 0;
        m_menuTop.state->cursorRow = 0;
    }
}

// Every byte of the record's ssid is 'S', with no terminator; the page must show sixteen of them,
// and the menu's own m_ssid must still end in a NUL inside its size, which the strnlen bound
// proves.
TEST_F(StatusMenu, AnSsidOfSixteenCharactersKeepsItsTerminator) {
    WifiAllInfo r = txtest::module_record();
    std::memset(r.ssid, 'S', sizeof r.ssid); // not even terminated in the record
    report(r);
    open_status_page(1, 2);
    EXPECT_EQ(lcd_row(1), "SSSSSSSSSSSSSSSS");
    EXPECT_LT(::strnlen(m_ssid, sizeof m_ssid), sizeof m_ssid);
    EXPECT_STREQ(m_ssid, "SSSSSSSSSSSSSSSS");
}

// Every channel from 0 to 300 is looked up: the listed channels come in pairs that share a
// frequency (36 and 40 both give 5190), and every other value must give "error".
TEST(StatusChannel, FrequencyOfEveryChannel) {
    const std::map<std::uint32_t, const char*> table = {
        {36, "5190"},  {40, "5190"},  {44, "5230"},  {48, "5230"},  {52, "5270"},  {56, "5270"},
        {60, "5310"},  {64, "5310"},  {68, "5340"},  {96, "5480"},  {100, "5510"}, {104, "5510"},
        {108, "5550"}, {112, "5550"}, {116, "5590"}, {120, "5590"}, {124, "5630"}, {128, "5630"},
        {132, "5670"}, {136, "5670"}, {140, "5700"}, {149, "5755"}, {153, "5755"}, {157, "5795"},
        {161, "5795"}, {165, "5835"}, {169, "5835"}};
    for (std::uint32_t ch = 0; ch <= 300; ++ch) {
        MenuStatus_Channel2Freq(ch);
        const auto it = table.find(ch);
        EXPECT_STREQ(m_channelFreq, it == table.end() ? "error" : it->second) << ch;
    }
    // 0x100 + 36 is 292, whose low byte is 36; it still gives "error", so the lookup does not mask
    // the channel to a byte.
    MenuStatus_Channel2Freq(0x100 + 36); // the whole word counts, not its low byte
    EXPECT_STREQ(m_channelFreq, "error");
}

// ---- System ---------------------------------------------------------------------

namespace {

// The System list's first window, Default set selected; "Firmware updat" is cut short so that the
// down arrow fits in the last column.
const Screen kSystemList = {"#Default set    ", " Firmware updatv"};

// Fixture for the System branch. A question's sel of 1 is "No": SetUp puts all four questions
// there, so Select alone answers No, and one Left press moves to Yes.
class SystemMenu : public txtest::MenuBranchTest {
protected:
    explicit SystemMenu(bool virtual_clock = true) : MenuBranchTest(virtual_clock) {}
    void SetUp() override {
        MenuBranchTest::SetUp();
        m_menuSystem.state->sel = 0;
        m_menuSystem.state->cursorRow = 0;
        for (const LcdChildMenu* q :
             {&m_menuDefaultSet, &m_menuFirmwareUpdate, &m_menuReboot, &m_menuCodecReboot})
            q->state->sel = 1;
    }

    // The question of the System list's entry, answered: left is "Yes".
    void answer(int entry, bool yes) {
        // Opens the branch, moves down to the entry and opens its question; the console is drained
        // before the final Select so that the next take holds only what the answer printed.
        open_branch(txtest::kTopSystem);
        press(kDown, entry);
        press(kSelect);
        if (yes)
            press(kLeft);
        console_.take();
        press(kSelect);
    }

    // Sandbox paths where the update finds its kernel image and archive and where the flash device
    // is written; a missing flash file means nothing was written.
    std::string kernel_path() const { return box_.path("root/tmp/uImage_DM810X_BCH_120_DVR"); }
    std::string archive_path() const { return box_.path("root/tmp/ti810x_update_tx.tar.gz"); }
    std::string flash_path() const { return box_.path("root/dev/mtd4"); }
    std::string shell_log() const { return read_file(box_.path("shell.log")); }

    // Who asked for the newest reboot of this run in the journal ("" for none), and
    // whether the journal's tail is kept for the next start.
    static std::string last_reboot_who() {
        // Reads the journal from its start and scans from the newest event back, so the latest
        // RebootRequested wins; events whose boot is not 0 belong to earlier starts and are passed
        // over, and the event's text names who asked.
        JournalEvent ev[kJournalCapacity];
        std::uint32_t lost = 0;
        const std::size_t n = uJournalRead(0, ev, kJournalCapacity, &lost);
        for (std::size_t i = n; i > 0; --i) {
            if (ev[i - 1].boot == 0 &&
                ev[i - 1].code == static_cast<std::uint16_t>(JournalCode::RebootRequested))
                return ev[i - 1].text;
        }
        return "";
    }
    bool tail_kept() const { return txtest::file_exists(box_.path(kJournalTailFile)); }
};

// Fixed, varied payload bytes for test images: byte i is (i * 131) >> 3 cut to a char, so i = 1
// gives 16 and i = 2 gives 32.
std::string kernel_data(std::size_t n) {
    std::string d(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        d[i] = static_cast<char>((i * 131) >> 3);
    return d;
}

} // namespace

TEST_F(SystemMenu, ListAndQuestions) {
    open_branch(txtest::kTopSystem);
    EXPECT_EQ(console_.take(), "Enter System Menu\n");
    EXPECT_EQ(lcd_screen(), kSystemList);
    // Three downs reach Codec reboot (index 3), with System reboot above it in the window.
    press(kDown, 3);
    EXPECT_EQ(lcd_screen(), (Screen{" System reboot ^", "#Codec reboot  v"}));
    // The last entry; the list does not wrap.
    for (int i = 0; i < 2; ++i) {
        // Web access (index 4) is the last entry; both downs leave the same screen.
        press(kDown);
        EXPECT_EQ(lcd_screen(), (Screen{" Codec reboot  ^", "#Web access     "})) << i;
    }
    press(kUp);
    const Screen questions[] = {
        {"  Default set?  ", "    Yes/No      "},
        {"Firmware update?", "    Yes/No      "},
        {" System reboot? ", "    Yes/No      "},
        {" Codec reboot?  ", "    Yes/No      "},
    };
    // With the up at 596 this is back at Default set; the loop then opens, closes and steps past
    // each of the four questions in list order.
    press(kUp, 3);
    for (int i = 0; i < 4; ++i) {
        press(kSelect);
        EXPECT_EQ(lcd_screen(), questions[i]) << i;
        press(kExit);
        press(kDown);
    }
    // Web access: the code and its ten minutes, no question.
    vWebCodeForget();
    press(kSelect);
    const Screen page = lcd_screen();
    EXPECT_EQ(page[0], "Web access code ");
    EXPECT_TRUE(std::regex_match(page[1], std::regex(" [0-9]{6}    10:00"))) << page[1];
    // MenuSystem_webAccessText gives the same text the page shows on its second row.
    EXPECT_EQ(std::string(MenuSystem_webAccessText()), page[1]);
    press(kExit);
    EXPECT_EQ(lcd_screen(), (Screen{" Codec reboot  ^", "#Web access     "}));
    // The code is cleared again so that it does not carry into later tests.
    vWebCodeForget();
}

TEST_F(SystemMenu, NoDoesNothingAndCancelKeepsTheLastAnswer) {
    // A changed bit rate and a valid kernel image make any action that ran despite "No" visible: a
    // default set would restore the bit rate, an update would write the flash.
    ASSERT_EQ(iSetVideoBitRate(2), 0);
    write_file(kernel_path(), txtest::uimage(kernel_data(3000)));
    for (int entry = 0; entry < 4; ++entry) {
        SCOPED_TRACE(entry);
        answer(entry, false);
        // After "No" the list returns on the entry: Default set is on the top row of its window,
        // and entries 1 to 3 sit on the lower row.
        EXPECT_EQ(lcd_row(entry == 0 ? 0 : 1)[0], '#');
        EXPECT_EQ(LcdManager_currentMenu(), &m_menuSystem);
        press(kExit, 2);
        m_menuSystem.state->sel = 0;
        m_menuSystem.state->cursorRow = 0;
        m_menuTop.state->sel = 0;
        m_menuTop.state->cursorRow = 0;
    }
    EXPECT_EQ(txtest::g_reboots, 0);
    EXPECT_EQ(stored_u16(iGetVideoBitRate), 2);
    EXPECT_FALSE(txtest::file_exists(flash_path()));
    EXPECT_TRUE(search_.take_all().empty());
    EXPECT_TRUE(module_frames().empty());

    // "Yes" chosen, then cancelled: the question keeps "No".
    open_branch(txtest::kTopSystem);
    press(kSelect);
    press(kLeft);
    press(kExit);
    EXPECT_EQ(m_menuDefaultSet.state->sel, 1);
    EXPECT_EQ(txtest::g_reboots, 0);
}

TEST_F(SystemMenu, DefaultSetRestoresTheFactorySettingsTellsTheModuleAndReboots) {
    // Both values are moved off their factory settings so that the default set shows as a change,
    // both in memory and after a fresh load.
    ASSERT_EQ(iSetVideoBitRate(2), 0);
    ASSERT_EQ(iSetTallyMode(1), 0);
    answer(0, true);
    EXPECT_EQ(txtest::g_reboots, 1);
    EXPECT_EQ(txtest::g_screen_at_reboot, (Screen{"                ", " Rebooting...!  "}));
    EXPECT_EQ(stored_u16(iGetVideoBitRate), 5);
    EXPECT_EQ(stored_u16(iGetTallyMode), 0);
    // Saved as well: a fresh load gives the factory record.
    ASSERT_EQ(iSysParamInit(), 0);
    EXPECT_EQ(stored_u16(iGetVideoBitRate), 5);
    // Exactly one packet goes to the module, the set-default command carrying the factory address
    // and, checked on its first seven bytes, the factory SSID.
    const auto sent = search_.take_all();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cmd, SEARCH_IP_CMD_SET_DEFAULT);
    EXPECT_EQ(txtest::ip_text(sent[0].ipAddr), "192.168.98.100");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent[0].ssid), 7), "yie7438");
    // The reboot goes through the shell, so the shell log must hold the command.
    EXPECT_EQ(shell_log().find("reboot\n") != std::string::npos, true);
    // The answer is kept for the next time.
    EXPECT_EQ(m_menuDefaultSet.state->sel, 0);
}

TEST_F(SystemMenu, FirmwareUpdate) {
    TX_SKIP_WITHOUT_TAR();
    const std::string image = txtest::uimage(kernel_data(6000));
    std::string corrupt = image;
    // One flipped byte in the data part leaves the header readable but the data CRC wrong, so the
    // update must refuse before erasing anything.
    corrupt[64 + 100] ^= 0x55; // data CRC no longer matches
    // A gzip'd tar with a bin directory and bin/app holding "new app"; a successful unpack shows
    // as that file under root/opt/dvr_rdk.
    const std::string archive = txtest::gzip(
        txtest::tar_image({{"bin/", "", '5', 0755, ""}, {"bin/app", "new app", '0', 0755, ""}}));
    struct Case {
        const char* name;
        const std::string* kernel; // null: absent
        const std::string* archive;
        bool flash_written;
        bool unpacked;
        int reboots;
        bool failure_shown;
    } cases[] = {
        {"kernel only: written, no reboot", &image, nullptr, true, false, 0, false},
        {"both: written, unpacked, reboot", &image, &archive, true, true, 1, false},
        {"corrupt kernel: nothing at all", &corrupt, &archive, false, false, 0, true},
        {"neither", nullptr, nullptr, false, false, 0, false},
    };
    // Files from earlier cases are removed first, so that an old kernel, archive, flash or
    // unpacked app cannot make a case pass.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(kernel_path().c_str());
        ::unlink(archive_path().c_str());
        ::unlink(flash_path().c_str());
        ::unlink(box_.path("root/opt/dvr_rdk/bin/app").c_str());
        if (c.kernel != nullptr)
            write_file(kernel_path(), *c.kernel);
        if (c.archive != nullptr)
            write_file(archive_path(), *c.archive);
        txtest::g_reboots = 0;
        // A fresh journal per case, so that last_reboot_who and tail_kept see only this case's
        // reboot.
        vJournalInit(JournalResetCause::PowerOn);
        answer(1, true);
        const std::string out = console_.take();
        EXPECT_EQ(txtest::g_reboots, c.reboots);
        EXPECT_EQ(last_reboot_who(), c.reboots == 1 ? "update" : "");
        EXPECT_EQ(tail_kept(), c.reboots == 1);
        const std::string flash = read_file(flash_path());
        // The flash starts with the image when it was written; the remaining bytes of the device
        // are not compared.
        EXPECT_EQ(flash.compare(0, image.size(), image) == 0, c.flash_written);
        if (!c.flash_written) {
            // A refused or absent image must not even erase: the flash file may not exist at all.
            EXPECT_FALSE(txtest::file_exists(flash_path())) << "erased though nothing was written";
        }
        EXPECT_EQ(read_file(box_.path("root/opt/dvr_rdk/bin/app")), c.unpacked ? "new app" : "");
        if (c.reboots == 1) {
            EXPECT_EQ(txtest::g_screen_at_reboot[1], " Rebooting...!  ");
        }
        EXPECT_EQ(out.find("Firmware update aborted") != std::string::npos, c.failure_shown);
        // Then the System list, on its entry.
        EXPECT_EQ(lcd_screen(), (Screen{" Default set    ", "#Firmware updatv"}));
        press(kExit, 2);
        m_menuTop.state->sel = 0;
        m_menuTop.state->cursorRow = 0;
        m_menuSystem.state->sel = 0;
        m_menuSystem.state->cursorRow = 0;
        // The Yes answer left the question at 0, so it is put back to "No" for answer() in the
        // next case.
        m_menuFirmwareUpdate.state->sel = 1;
    }
}

// A FIFO, a directory or a device at either update path is refused at once:
// the panel answers with the failure notice and the System list, nothing is
// erased or unpacked. A FIFO must not hold the main thread (and with it the
// buttons and the LCD) until something writes to it.
TEST_F(SystemMenu, UpdateFilesMustBeRegularFiles) {
    const std::string image = txtest::uimage(kernel_data(6000));
    const std::string archive =
        txtest::gzip(txtest::tar_image({{"bin/app", "new app", '0', 0755, ""}}));
    struct File {
        const char* name;
        bool kernel; // else the archive; the other file is a good one
    } files[] = {{"kernel image", true}, {"archive", false}};
    const txtest::NotAFile kinds[] = {txtest::NotAFile::Fifo, txtest::NotAFile::Directory,
                                      txtest::NotAFile::Device};
    // Two files times three kinds of node gives six runs; in each the other update file is a good
    // one, so only the bad node can cause the refusal.
    for (const File& f : files) {
        for (txtest::NotAFile kind : kinds) {
            SCOPED_TRACE(std::string(f.name) + " is a " + txtest::not_a_file_name(kind));
            const std::string bad = f.kernel ? kernel_path() : archive_path();
            txtest::remove_not_a_file(kernel_path());
            txtest::remove_not_a_file(archive_path());
            ::unlink(box_.path("shell.log").c_str());
            if (f.kernel)
                write_file(archive_path(), archive);
            else
                write_file(kernel_path(), image);
            txtest::put_not_a_file(bad, kind);
            std::string out;
            const auto t0 = std::chrono::steady_clock::now();
            {
                // The release guard is in scope only while the answer runs; the time bound below
                // is what shows the menu did not wait on the FIFO.
                txtest::FifoRelease release(bad, 4000);
                answer(1, true);
                out = console_.take();
            }
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - t0)
                                .count();
            EXPECT_LT(ms, 2000) << "the menu waited on the file";
            EXPECT_NE(out.find("not a regular file"), std::string::npos) << out;
            EXPECT_NE(out.find("Firmware update aborted"), std::string::npos) << out;
            EXPECT_EQ(shell_log(), "");
            EXPECT_FALSE(txtest::file_exists(flash_path()));
            EXPECT_FALSE(txtest::file_exists(box_.path("root/opt/dvr_rdk/bin/app")));
            EXPECT_EQ(txtest::g_reboots, 0);
            EXPECT_EQ(lcd_screen(), (Screen{" Default set    ", "#Firmware updatv"}));
            // The panel still answers.
            press(kExit);
            EXPECT_EQ(lcd_row(1), "#System         ");
            press(kExit);
            m_menuTop.state->sel = 0;
            m_menuTop.state->cursorRow = 0;
            m_menuSystem.state->sel = 0;
            m_menuSystem.state->cursorRow = 0;
            m_menuFirmwareUpdate.state->sel = 1;
        }
    }
    // The special nodes are removed so that none is left in the sandbox after the test.
    txtest::remove_not_a_file(kernel_path());
    txtest::remove_not_a_file(archive_path());
}

// In real time: the failure notice stays 2 s, then the System list.
class SystemMenuRealTime : public SystemMenu {
protected:
    // The false argument turns off the virtual clock, so the 2 s hold of the notice is measured
    // against real time.
    SystemMenuRealTime() : SystemMenu(false) {}
};

TEST_F(SystemMenuRealTime, AFailedUpdateIsShownForTwoSecondsBeforeTheListReturns) {
    std::string bad = txtest::uimage(kernel_data(6000));
    bad[0] = 0; // no image at all
    write_file(kernel_path(), bad);
    open_branch(txtest::kTopSystem);
    press(kDown);
    press(kSelect);
    press(kLeft);
    // watch_screens records the screens seen while the Select press runs, and shown_ms gives how
    // long one of them stayed; the range 1950 to 3000 ms leaves slack around the 2 s hold.
    const auto seen = watch_screens([] { press(kSelect); });
    const long ms = shown_ms(seen, Screen{"Firmware update ", "    failed!     "});
    EXPECT_GE(ms, 1950);
    EXPECT_LE(ms, 3000);
    EXPECT_EQ(lcd_screen(), (Screen{" Default set    ", "#Firmware updatv"}));
    EXPECT_EQ(txtest::g_reboots, 0);
    EXPECT_FALSE(txtest::file_exists(flash_path()));
}

// The kernel written and the archive unpacked, but "reboot" fails: the update
// is in place and says so, rather than that it failed; the console tells why
// the unit did not restart.
TEST_F(SystemMenuRealTime, AnUpdateInPlaceWhoseRebootFailsSaysItTakesEffectAtTheNextStart) {
    TX_SKIP_WITHOUT_TAR();
    const std::string image = txtest::uimage(kernel_data(6000));
    write_file(kernel_path(), image);
    write_file(archive_path(),
               txtest::gzip(txtest::tar_image({{"bin/app", "new app", '0', 0755, ""}})));
    // Only the reboot command is made to fail; it is restored right after the press so that later
    // reboots work.
    sim::shell_set_failing("reboot");
    open_branch(txtest::kTopSystem);
    press(kDown);
    press(kSelect);
    press(kLeft);
    console_.take();
    const auto seen = watch_screens([] { press(kSelect); });
    sim::shell_set_failing(nullptr);
    const std::string out = console_.take();
    const long ms = shown_ms(seen, Screen{"Update installed", "Restart to apply"});
    EXPECT_GE(ms, 1950);
    EXPECT_LE(ms, 3000);
    // A result of -1 means the failure notice never appeared during the press.
    EXPECT_EQ(shown_ms(seen, Screen{"Firmware update ", "    failed!     "}), -1);
    EXPECT_EQ(lcd_screen(), (Screen{" Default set    ", "#Firmware updatv"}));
    EXPECT_EQ(read_file(flash_path()).compare(0, image.size(), image), 0);
    EXPECT_EQ(read_file(box_.path("root/opt/dvr_rdk/bin/app")), "new app");
    EXPECT_EQ(txtest::g_reboots, 0);
    EXPECT_NE(out.find("'reboot' failed"), std::string::npos) << out;
    EXPECT_NE(out.find("it takes effect at the next start"), std::string::npos) << out;
    // Asked for, but it did not happen: the next start is not an ordered one.
    EXPECT_EQ(last_reboot_who(), "update");
    EXPECT_FALSE(tail_kept());
}

// Each reboot of the System list is in the journal with who asked, and the
// journal's tail is written for the next start.
TEST_F(SystemMenu, EveryRebootIsJournalledWithWhoAskedAndTheTailKept) {
    // Default set records its own name as who asked, while both reboot entries record "menu".
    const struct {
        int entry;
        const char* who;
    } cases[] = {{0, "default set"}, {2, "menu"}, {3, "menu"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        vJournalInit(JournalResetCause::PowerOn);
        // Checking before the answer that no tail exists makes the later check prove that this
        // answer wrote it.
        ASSERT_FALSE(tail_kept());
        txtest::g_reboots = 0;
        answer(c.entry, true);
        EXPECT_EQ(txtest::g_reboots, 1);
        EXPECT_EQ(last_reboot_who(), c.who);
        EXPECT_TRUE(tail_kept());
        press(kExit, 2);
        for (const LcdMenu* m : {&m_menuTop, &m_menuSystem}) {
            m->state->sel = 0;
            m->state->cursorRow = 0;
        }
    }
    // The journal is reset once more, so the tail kept by the last case does not outlive this
    // test.
    vJournalInit(JournalResetCause::PowerOn);
}

TEST_F(SystemMenu, SystemRebootTellsTheModuleWhenItCanAndRebootsEitherWay) {
    // Without a connection to the module.
    answer(2, true);
    EXPECT_NE(console_.take().find("Please Connect first.\n"), std::string::npos);
    EXPECT_EQ(txtest::g_reboots, 1);
    EXPECT_EQ(txtest::g_screen_at_reboot[1], " Rebooting...!  ");
    press(kExit, 2);

    // With one: command 5, origin 2, nothing else.
    connect_module();
    // The earlier Yes left this question at 0; answer() expects it to start on "No" so that its
    // one Left press selects Yes.
    m_menuReboot.state->sel = 1;
    for (const LcdMenu* m : {&m_menuTop, &m_menuSystem}) {
        m->state->sel = 0;
        m->state->cursorRow = 0;
    }
    answer(2, true);
    EXPECT_EQ(txtest::g_reboots, 2);
    const auto frames = module_frames();
    // Exactly one frame, the reboot notice, reaches the module.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], txtest::unit_frame(QTN_CMD_REBOOT_NOTICE));
}

// With the module connected, a codec reboot still reboots the unit but sends the module neither a
// frame nor a search packet.
TEST_F(SystemMenu, CodecRebootLeavesTheModuleAlone) {
    connect_module();
    answer(3, true);
    EXPECT_EQ(txtest::g_reboots, 1);
    EXPECT_EQ(txtest::g_screen_at_reboot[1], " Rebooting...!  ");
    EXPECT_TRUE(module_frames().empty());
    EXPECT_TRUE(search_.take_all().empty());
}
