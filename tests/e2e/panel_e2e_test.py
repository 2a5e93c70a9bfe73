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

    def __init__(self, unit_dir, cols=100, rows=30):
        self.dir = unit_dir
        self.screen = pyte.Screen(cols, rows)
        self.stream = pyte.ByteStream(self.screen)
        env = {k: v for k, v in os.environ.items()
               if k not in ("TXSIM_DAEMON", "TXSIM_DIR")}
        # No colours; a terminal type whose sequences the emulator knows.
        env.update(TERM="xterm-mono", LANG="C.UTF-8", LC_ALL="C.UTF-8")
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.execve(TXSIM, [TXSIM, "--dir", unit_dir, "--no-camera"], env)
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
        row = next(l for l in p.lines() if "1080i/50" in l)
        key = row[row.index("1080i/50") - 2].encode()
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
        p.wait(lambda: p.lcd()[0].startswith("NO_VIDEO_IN") and same_as_board(p), START_MS,
               "the new unit's home screen")
        p.keys(b"\t")

        # At 80 x 24 every part is still there.
        p.resize(80, 24)
        parts = {
            "LCD": lambda: p.lcd()[0].startswith("NO_VIDEO_IN") and same_as_board(p),
            "LCD frame": lambda: p.lines()[1][1] == "\u250c" and p.lines()[4][18] == "\u2518",
            "lamps": lambda: all(any(l.startswith(n, 21) for l in p.lines()[1:5])
                                 for n in ("LED0", "LED1", "TALLY", "FAN")),
            "buttons": lambda: "[UP] [DOWN] [LEFT] [RIGHT] [SEL] [EXIT]" in p.lines()[5],
            "chart": lambda: all(any(l[1:].startswith(n) for l in p.lines()[7:11])
                                 for n in ("bars", "SNR dB", "Mbit/s")),
            "lab bench": lambda: "LAB BENCH" in p.lines()[1]
                                 and any("o power" in l for l in p.lines()[1:12]),
            "console": lambda: "console.log" in p.lines()[12] and p.lines()[13].strip(),
            "help": lambda: "q: quit" in p.lines()[23],
        }
        p.wait(lambda: all(ok() for ok in parts.values()), STEP_MS, "every part at 80 x 24")

        # Quitting the panel stops the unit.
        p.keys(b"q")
        p.wait(lambda: "Quit? (y/n)" in p.text(), STEP_MS, "quit question")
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
        p.resize(80, 24)
        p.wait(lambda: p.lcd()[0].startswith("NO_VIDEO_IN") and "q: quit" in p.lines()[23],
               STEP_MS, "panel again")


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.access(sys.argv[1], os.X_OK):
        sys.exit(__doc__)
    TXSIM = sys.argv.pop(1)
    unittest.main(verbosity=2)
