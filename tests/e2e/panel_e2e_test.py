#!/usr/bin/env python3
"""The front panel, black-box: the launcher runs on a pseudo-terminal, as
`make run` does on the user's terminal, so it shows txpanel; what the panel
writes is read by a terminal emulator (pyte) and checked against the unit's
own sockets.

usage: panel_e2e_test.py TXSIM
"""
import fcntl
import json
import os
import pty
import select
import shutil
import signal
import socket
import struct
import sys
import tempfile
import termios
import time
import unittest

try:
    import pyte
except ImportError:  # scripts/install-deps installs python3-pyte
    sys.exit("panel_e2e_test: python3-pyte is missing (scripts/install-deps installs it)")

TXSIM = None
TXPANEL = None
START_MS = 60000  # bounded waits, ms
STEP_MS = 20000
LCD_Y, LCD_X = 2, 2  # the LCD's first cell on the panel
TOP_MENU = ("Wireless setup", "Network setup", "Video", "Tally", "Intercom", "Status",
            "System")
BARS = {0: "", 1: "\u2581", 2: "\u2581\u2582", 3: "\u2581\u2582\u2584",
        4: "\u2581\u2582\u2584\u2586", 5: "\u2581\u2582\u2584\u2586\u2588"}


def request(path, line, timeout=5.0):
    """One request line on a control socket; its JSON answer."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall((line + "\n").encode())
        data = b""
        while not data.endswith(b"\n") and len(data) < 65536:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    return json.loads(data.decode())


def try_request(path, line):
    try:
        return request(path, line)
    except (OSError, ValueError):
        return None


class Panel:
    """txsim on a pseudo-terminal of cols x rows, its output fed to pyte."""

    def __init__(self, unit_dir, cols=100, rows=30, argv=None):
        self.dir = unit_dir
        self.screen = pyte.Screen(cols, rows)
        self.stream = pyte.ByteStream(self.screen)
        env = {k: v for k, v in os.environ.items()
               if k not in ("TXSIM_DAEMON", "TXSIM_DIR")}
        # No colours; a terminal type whose sequences the emulator knows.
        env.update(TERM="xterm-mono", LANG="C.UTF-8", LC_ALL="C.UTF-8")
        self.pid, self.fd = pty.fork()
        if argv is None:
            argv = [TXSIM, "--dir", unit_dir, "--no-camera"]
        if self.pid == 0:
            try:
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        self.resize(cols, rows)
        self.status = None

    def resize(self, cols, rows):
        # The kernel tells the terminal's foreground group (SIGWINCH).
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        self.screen.resize(rows, cols)

    def pump(self, ms):
        end = time.monotonic() + ms / 1000.0
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            r, _, _ = select.select([self.fd], [], [], min(left, 0.05))
            if r:
                try:
                    data = os.read(self.fd, 65536)
                except OSError:
                    return
                if not data:
                    return
                self.stream.feed(data)

    def keys(self, data):
        os.write(self.fd, data)

    def lines(self):
        return self.screen.display

    def text(self):
        return "\n".join(self.screen.display)

    def lcd(self):
        d = self.screen.display
        return [d[LCD_Y + r][LCD_X:LCD_X + 16] for r in range(2)]

    def wait(self, pred, ms, what):
        end = time.monotonic() + ms / 1000.0
        while time.monotonic() < end:
            self.pump(100)
            if pred():
                return
        raise AssertionError("%s: not within %d ms; the screen:\n%s" % (what, ms, self.text()))

    def wait_end(self, ms):
        end = time.monotonic() + ms / 1000.0
        while time.monotonic() < end:
            self.pump(50)
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.status = status
                return os.waitstatus_to_exitcode(status)
        return None

    def close(self):
        if self.status is None:
            for sig in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.kill(self.pid, sig)
                except ProcessLookupError:
                    break
                if self.wait_end(8000) is not None:
                    break
        os.close(self.fd)


def board_rows(unit_dir):
    a = try_request(os.path.join(unit_dir, "board.sock"), "lcd")
    return a["rows"] if a else None


def same_as_board(panel):
    """The panel's LCD shows what the unit's LCD shows: every cell that is a
    character of the controller's ROM is that character (the board socket
    gives user characters as '.')."""
    rows = board_rows(panel.dir)
    if rows is None:
        return False
    shown = panel.lcd()
    for r in range(2):
        for c in range(16):
            if rows[r][c] != "." and rows[r][c] != shown[r][c]:
                return False
    return True


def lcd_bars(panel):
    return panel.lcd()[1][0:6].rstrip()


class PanelTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="txpanel.")
        self.dir = os.path.join(self.tmp, "unit")
        self.panel = Panel(self.dir)

    def tearDown(self):
        self.panel.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def state(self):
        return request(os.path.join(self.dir, "txsim.sock"), "state")

    def test_panel_drives_and_follows_the_unit(self):
        p = self.panel
        # Start-up: the home screen's two rows, as the unit's LCD has them, and the fan on.
        p.wait(lambda: p.lcd()[0].startswith("NO_VIDEO_IN") and p.lcd()[1].endswith("dB")
               and same_as_board(p), START_MS, "home screen")
        p.wait(lambda: any("FAN   [*]" in l for l in p.lines()), STEP_MS, "fan lamp lit")
        # The Wi-Fi module's reports reach the unit: its bars are drawn from their glyphs.
        p.wait(lambda: lcd_bars(p) == BARS[4], STEP_MS, "four bars (signal 45)")

        # The down-arrow key (as the terminal sends it in keypad mode) opens the top menu.
        p.keys(b"\x1bOB")
        p.wait(lambda: any(name in row for row in p.lcd() for name in TOP_MENU)
               and same_as_board(p), STEP_MS, "top menu")
        # Esc is the exit button: back to the home screen.
        p.keys(b"\x1b")
        p.wait(lambda: p.lcd()[0].startswith("NO_VIDEO_IN"), STEP_MS, "home screen again")

        # The lab bench's SDI key for 1080i/50.
        p.keys(b"s")
        p.wait(lambda: "SDI INPUT" in p.text(), STEP_MS, "SDI menu")
        row = next(l for l in p.lines() if "1080i50" in l)
        key = row[row.index("1080i50") - 2].encode()
        p.keys(key)
        p.wait(lambda: p.lcd()[0].startswith("1080i/50") and same_as_board(p), STEP_MS,
               "home screen with 1080i/50")
        p.keys(b"\t")

        # A module signal change redraws the bars.
        self.assertTrue(request(os.path.join(self.dir, "wifi.sock"), "signal 20")["ok"])
        p.wait(lambda: lcd_bars(p) == BARS[2], STEP_MS, "two bars (signal 20)")

        # Power cycle from the panel's power keys: a new daemon, counted, and
        # the panel shows the new unit.
        old_pid = self.state()["pid"]
        p.keys(b"o")
        p.wait(lambda: "POWER" in p.text(), STEP_MS, "power menu")
        p.keys(b"y")
        p.wait(lambda: try_request(os.path.join(self.dir, "txsim.sock"), "state") is not None
               and self.state()["pid"] not in (None, old_pid), STEP_MS, "new daemon")
        new_pid = self.state()["pid"]
        with open(os.path.join(self.dir, "reboots")) as f:
            self.assertEqual(f.read().strip(), "1")
        p.wait(lambda: ("pid %d " % new_pid) in p.lines()[0] and "reboots 1" in p.lines()[0],
               STEP_MS, "title with the new pid")
        # The SDI source is the lab's: the new unit has its signal at once.
        p.wait(lambda: p.lcd()[0].startswith("1080i/50") and same_as_board(p), START_MS,
               "the new unit's home screen, the input still there")
        p.keys(b"\t")

        # At 80 x 24 every part is still there.
        p.resize(80, 24)
        parts = {
            "LCD": lambda: p.lcd()[0].startswith("1080i/50") and same_as_board(p),
            "LCD frame": lambda: p.lines()[1][1] == "\u250c" and p.lines()[4][18] == "\u2518",
            "lamps": lambda: all(any(l.startswith(n, 21) for l in p.lines()[1:5])
                                 for n in ("LED0", "LED1", "TALLY", "FAN")),
            "buttons": lambda: "[UP] [DOWN] [LEFT] [RIGHT] [SEL] [EXIT]" in p.lines()[5],
            "chart": lambda: all(any(l[1:].startswith(n) for l in p.lines()[7:11])
                                 for n in ("bars", "SNR dB", "Mbit/s")),
            "lab bench": lambda: "LAB BENCH" in p.lines()[1]
                                 and any("o power" in l for l in p.lines()[1:12]),
            "console": lambda: "console.log" in p.lines()[12] and p.lines()[13].strip(),
            "journal": lambda: "journal" in p.lines()[18] and "alarm" in p.lines()[19].lower()
                               and p.lines()[20].startswith("#"),
            "help": lambda: "q: quit" in p.lines()[23],
        }
        p.wait(lambda: all(ok() for ok in parts.values()), STEP_MS, "every part at 80 x 24")

        # In a lab menu the help line still fits, and still names quit.
        p.keys(b"p")
        p.wait(lambda: "PEER UNIT" in p.text() and p.lines()[23].rstrip().endswith("q: quit"),
               STEP_MS, "help line of a menu at 80 x 24")
        p.keys(b"\t")

        # Quitting the launcher's panel stops the unit, and it says so.
        p.keys(b"q")
        p.wait(lambda: "txsim then stops the unit. Quit? (y/n)" in p.text(), STEP_MS,
               "quit question")
        p.keys(b"y")
        self.assertEqual(p.wait_end(STEP_MS), 0)
        try:
            os.kill(new_pid, 0)
            self.fail("the daemon still runs after the panel quit")
        except ProcessLookupError:
            pass

    def test_too_small_terminal_says_so_and_parts_come_back(self):
        p = self.panel
        p.wait(lambda: p.lcd()[0].startswith("NO_VIDEO_IN"), START_MS, "home screen")
        p.resize(60, 20)
        p.wait(lambda: "at least 80 x 24" in p.lines()[0], STEP_MS, "size notice")
        # q asks its question where it can be seen; n keeps the panel.
        p.keys(b"q")
        p.wait(lambda: "Quit? (y/n)" in p.text(), STEP_MS, "quit question below 80 x 24")
        p.keys(b"n")
        p.wait(lambda: "Quit?" not in p.text(), STEP_MS, "question gone after n")
        self.assertIsNone(p.wait_end(500), "the panel ended on n")
        p.resize(80, 24)
        p.wait(lambda: p.lcd()[0].startswith("NO_VIDEO_IN") and "q: quit" in p.lines()[23],
               STEP_MS, "panel again")


class AttachedPanelTest(unittest.TestCase):
    """A second panel attached to a running unit (txpanel DIR), at the
    smallest size it supports."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="txpanel.")
        self.dir = os.path.join(self.tmp, "unit")
        self.main = Panel(self.dir)
        self.others = []

    def tearDown(self):
        for o in self.others:
            o.close()
        self.main.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def attach(self, *options, cols=80, rows=24):
        o = Panel(self.dir, cols, rows, argv=[TXPANEL] + list(options) + [self.dir])
        self.others.append(o)
        return o

    def sock(self, name):
        return os.path.join(self.dir, name)

    def test_attached_panel_shows_the_lab_and_quits_alone(self):
        m = self.main
        m.wait(lambda: m.lcd()[0].startswith("NO_VIDEO_IN") and same_as_board(m), START_MS,
               "home screen")
        # The input is set by someone else before this panel attaches.
        self.assertTrue(request(self.sock("board.sock"), "sdi 12")["ok"])
        a = self.attach()
        a.wait(lambda: any("s SDI in 1080i50" in l for l in a.lines()), STEP_MS,
               "the input shown by a panel that did not set it")

        # Every SDI entry whole and distinct at 80 x 24.
        a.keys(b"s")
        a.wait(lambda: "SDI INPUT" in a.text(), STEP_MS, "SDI menu")
        names = ["no input", "525i59.94", "625i50", "720p50", "720p59.94", "720p60",
                 "1080i50", "1080i59.94", "1080i60", "1080p23.98", "1080p24", "1080p25",
                 "1080p29.97", "1080p30", "1080p50", "1080p59.94", "1080p60", "1080p50B",
                 "1080p59.94B", "1080p60B", "1080sf23.98", "1080sf24", "1080sf25",
                 "1080sf29.97", "1080sf30"]
        bench = [l[41:] for l in a.lines()[2:11]]
        tokens = "\n".join(bench).split()
        for n in names[1:]:
            self.assertEqual(tokens.count(n), 1,
                             "%s in the SDI menu:\n%s" % (n, "\n".join(bench)))
        self.assertIn("0 no input", bench[0])
        keys = [bench_line[c * 13] for bench_line in bench for c in range(3)
                if len(bench_line) > c * 13 and bench_line[c * 13] != " "]
        self.assertEqual(len(keys), len(set(keys)), "keys: %s" % keys)
        self.assertEqual(len(keys), 25, "entries: %s" % keys)
        a.keys(b"\t")

        # The tally keys say what they do; the lamp follows.
        a.keys(b"p")
        a.wait(lambda: any("t tally lit" in l for l in a.lines()), STEP_MS, "tally lit key")
        a.wait(lambda: try_request(self.sock("peer.sock"), "state") is not None
               and request(self.sock("peer.sock"), "state")["tcp"]["connected"], START_MS,
               "peer connected")
        a.keys(b"t")
        a.wait(lambda: request(self.sock("board.sock"), "leds")["tally"] == 1, STEP_MS,
               "tally lamp lit")
        a.wait(lambda: any("t tally clear" in l for l in a.lines()), STEP_MS, "tally clear key")
        a.keys(b"t")
        a.wait(lambda: request(self.sock("board.sock"), "leds")["tally"] == 0, STEP_MS,
               "tally lamp clear")
        a.keys(b"\t")

        # Quitting it leaves the unit running, and it says so.
        pid = request(self.sock("txsim.sock"), "state")["pid"]
        a.keys(b"q")
        a.wait(lambda: "the unit runs on. Quit? (y/n)" in a.text(), STEP_MS,
               "the attached panel's quit question")
        a.keys(b"y")
        self.assertEqual(a.wait_end(STEP_MS), 0)
        time.sleep(1)
        s = request(self.sock("txsim.sock"), "state")
        self.assertEqual((s["power"], s["pid"]), ("on", pid))
        os.kill(pid, 0)  # the daemon still runs

    def test_ascii_signal_bars_differ_by_height(self):
        m = self.main
        m.wait(lambda: lcd_bars(m) == BARS[4], START_MS, "four bars (signal 45)")
        a = self.attach("--ascii", cols=100, rows=30)
        ascii_bars = {2: ".,", 4: ".,;+", 5: ".,;+#"}
        a.wait(lambda: lcd_bars(a) == ascii_bars[4], STEP_MS, "four ASCII bars")
        self.assertTrue(request(self.sock("wifi.sock"), "signal 20")["ok"])
        a.wait(lambda: lcd_bars(a) == ascii_bars[2], STEP_MS, "two ASCII bars, told apart")
        self.assertTrue(request(self.sock("wifi.sock"), "signal 90")["ok"])
        a.wait(lambda: lcd_bars(a) == ascii_bars[5], STEP_MS, "five ASCII bars")


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.access(sys.argv[1], os.X_OK):
        sys.exit(__doc__)
    TXSIM = sys.argv.pop(1)
    TXPANEL = os.path.join(os.path.dirname(os.path.dirname(TXSIM)), "txpanel", "txpanel")
    unittest.main(verbosity=2)
