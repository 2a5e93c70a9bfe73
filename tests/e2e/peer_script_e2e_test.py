#!/usr/bin/env python3
"""The documentation's Python peer (docs/examples/peer.py) against a virtual unit
started with --no-peer: the script runs as the launcher's command inside the unit's
namespaces, and what it sends must show on the unit's side (tally lamp, codec queue,
camera line, settings file, LCD), what the unit sends must reach the script.

usage: peer_script_e2e_test.py SOURCE_DIR TXSIM
"""
import os
import queue
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

# The shared helpers in tests/support; no byte-code left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from vunit import request, wait_for  # noqa: E402
import vunit  # noqa: E402

SRC = TXSIM = None
UP_S = 60      # the unit up and the peer greeted
STEP_S = 15    # one reaction of the unit
RETURN_VIDEO_OFFSET = 210  # u16 in the settings files


class PeerScript:
    """txsim --no-peer running the script; its output lines collected."""

    def __init__(self, unit_dir, seconds):
        script = os.path.join(SRC, "docs", "examples", "peer.py")
        self.proc = vunit.start(
            [TXSIM, "--headless", "--no-peer", "--dir", unit_dir, "--",
             sys.executable, "-u", script, "192.168.98.112", str(seconds)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = []
        self._q = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self._q.put(raw.decode(errors="replace").rstrip("\n"))
        self._q.put(None)

    def output(self):
        while True:
            try:
                line = self._q.get_nowait()
            except queue.Empty:
                return self.lines
            if line is not None:
                self.lines.append(line)

    def wait_line(self, pred, seconds, what):
        return wait_for(lambda: next((l for l in self.output() if pred(l)), None), seconds,
                        "%s; the script printed:\n%s" % (what, "\n".join(self.lines)))

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def stop(self):
        vunit.stop(self.proc)
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except OSError:
                pass


def return_video_flags(unit_dir):
    flags = []
    for name in ("sysconfig", ".sysconfig-bak"):
        with open(os.path.join(unit_dir, name), "rb") as f:
            data = f.read()
        flags.append(struct.unpack_from("<H", data, RETURN_VIDEO_OFFSET)[0])
    return flags


class PeerScriptTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="peerscript.")
        self.dir = os.path.join(self.tmp, "unit")
        self.peer = PeerScript(self.dir, 120)

    def tearDown(self):
        self.peer.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def sock(self, name, line):
        return request(os.path.join(self.dir, name + ".sock"), line)

    def test_the_unit_carries_out_what_the_script_sends(self):
        p = self.peer
        p.wait_line(lambda l: l == "unit: NET MSG: I am Server!", UP_S, "greeting answered")
        p.wait_line(lambda l: l == "heartbeat answer: format 255, bit rate 5", STEP_S,
                    "heartbeat answered without an input")

        # An input: the peer is told to decode it, and the heartbeat says so.
        self.assertEqual(self.sock("board", "sdi 12"), {"ok": True})
        p.wait_line(lambda l: l == "unit: frame 6 param 12", STEP_S, "start decoding 12")
        p.wait_line(lambda l: l == "heartbeat answer: format 12, bit rate 5", STEP_S,
                    "heartbeat with format 12")
        wait_for(lambda: (self.sock("board", "lcd") or {}).get("rows", [""])[0]
                 .startswith("1080i/50"), STEP_S, "home screen shows 1080i/50")

        # The tally value 1 puts the lamp out; any other lights it.
        for value, lamp in ((0, 1), (1, 0), (2, 1), (255, 1), (1, 0)):
            p.send("7 %d" % value)
            wait_for(lambda: (self.sock("board", "leds") or {}).get("tally") == lamp, STEP_S,
                     "tally %d gives the lamp %d" % (value, lamp))

        # The peer's decode command starts the unit's decoder on the codec's queue.
        p.send("6 21")
        wait_for(lambda: (self.sock("codec", "state") or {}).get("decoding")
                 == {"running": True, "format": 21, "format_name": "1080i/59.94"}, STEP_S,
                 "decoder started with 21: %s" % self.sock("codec", "state"))

        # Return video off: stored in both settings files.
        self.assertEqual(return_video_flags(self.dir), [0, 0])
        p.send("2 1")
        wait_for(lambda: return_video_flags(self.dir) == [1, 1], STEP_S, "return video saved")

        # The camera line: set up by frame 9, bytes both ways by frame 8.
        p.send("9 0 0300010002000100")
        wait_for(lambda: (self.sock("camera", "config") or {}).get("text") == "57600 7E2",
                 STEP_S, "camera line 57600 7E2")
        p.send("8 3 017eff")
        wait_for(lambda: (self.sock("camera", "received") or {}).get("bytes") == "017eff",
                 STEP_S, "camera got 01 7e ff")
        self.assertEqual(self.sock("camera", "send 41 42 43"), {"ok": True})

        def camera_bytes():
            data = ""
            for l in p.output():
                if l.startswith("unit: frame 8 param ") and " data " in l:
                    data += l.split(" data ", 1)[1].replace(" ", "")
            return data == "414243"
        wait_for(camera_bytes, STEP_S, "the camera's bytes reach the script: %s" % p.lines)

        # Reconnect: the unit closes the connection and the script ends on it.
        p.send("5 0")
        self.assertEqual(p.proc.wait(timeout=STEP_S + 10), 1)
        p.output()
        self.assertIn("the unit closed the connection", "\n".join(p.lines))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    SRC, TXSIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
