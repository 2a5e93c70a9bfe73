#!/usr/bin/env python3
"""Three virtual units watched by a real Prometheus (sim/fleet), read from its HTTP API.

    fleet_e2e_test.py REPO BUILD

- every target is up;
- one unit's peer goes away (peer.sock `heartbeat off`, `tcp drop`): TxctrlPeerLost fires for that unit
  only; the peer back (`heartbeat on`,
  `tcp connect`) clears it;
- another unit is power-cycled (txsim.sock): its uptime starts again and no alert fires
  for it;
- stopping the fleet leaves none of its programs behind.

The rules are the repository's, with their `for` durations scaled down by sim/fleet (the
expressions unchanged), so that the test takes a minute or two. Exit 77 (skipped) without
Debian's prometheus.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

PROMETHEUS = "/usr/bin/prometheus"
FOR_SCALE = 0.4  # peer lost for 12 s, module down for 4 s, not scraped for 24 s
# Alerts that must not fire for a unit that is only power-cycled: a factory unit's
# TxctrlFactorySettings is not about the cycle.
CYCLE_FALSE = {"TxctrlPeerLost", "TxctrlModuleDown", "TxctrlUnitDown", "TxctrlNoFigures",
               "TxctrlWeakSignal", "TxctrlWatchdogReset", "TxctrlSettingsSaveFailing"}


def fail(msg):
    print("FAIL: " + msg, flush=True)
    raise SystemExit(1)


def note(msg):
    print("fleet_e2e: " + msg, flush=True)


def send_line(path, line, timeout=10):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall((line + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    return json.loads(data.decode())


class Prom:
    def __init__(self, addr):
        self.base = "http://" + addr

    def get(self, path, **params):
        url = self.base + path
        if params:
            url += "?" + urllib.parse.urlencode(params)
        with urllib.request.urlopen(url, timeout=5) as r:
            body = json.loads(r.read().decode())
        if body.get("status") != "success":
            fail("Prometheus %s: %s" % (path, body))
        return body["data"]

    def query(self, expr):
        return self.get("/api/v1/query", query=expr)["result"]

    def alerts(self):
        return self.get("/api/v1/alerts")["alerts"]


# Every wait ends within the test's own budget, under ctest's 240 s.
DEADLINE = time.monotonic() + 210


def die_with_parent():
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def wait_for(what, pred, timeout, step=1.0, on_poll=None):
    end = min(time.monotonic() + timeout, DEADLINE)
    last = None
    while time.monotonic() < end:
        try:
            last = pred()
        except (OSError, ValueError) as e:
            last = None
            note("%s: %s" % (what, e))
        if on_poll:
            on_poll()
        if last:
            return last
        time.sleep(step)
    fail("%s: not within %.0f s" % (what, timeout))


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    repo, build = sys.argv[1], sys.argv[2]
    if not os.access(PROMETHEUS, os.X_OK):
        print("SKIP: %s missing (Debian package prometheus)" % PROMETHEUS)
        return 77
    top = tempfile.mkdtemp(prefix="txfleet-e2e.")
    ready = os.path.join(top, "ready.json")
    fleet = subprocess.Popen(
        [sys.executable, os.path.join(repo, "sim", "fleet"), "-n", "3", "--dir",
         os.path.join(top, "f"), "--build", build, "--no-table", "--ready-file", ready,
         "--scrape-interval", "2s", "--eval-interval", "2s", "--for-scale", str(FOR_SCALE),
         "--start-timeout", "90"],
        stdin=subprocess.DEVNULL, start_new_session=True, preexec_fn=die_with_parent)
    desc = None
    ok = False
    try:
        desc = wait_for("fleet up", lambda: os.path.exists(ready) or fleet.poll() is not None,
                        150, 0.5)
        if fleet.poll() is not None:
            fail("sim/fleet ended with status %s before it was up" % fleet.returncode)
        with open(ready) as f:
            desc = json.load(f)
        prom = Prom(desc["prometheus"])
        units = {u["name"]: u for u in desc["units"]}
        if sorted(units) != ["u01", "u02", "u03"]:
            fail("units: %s" % sorted(units))

        def all_up():
            ts = prom.get("/api/v1/targets")["activeTargets"]
            return len(ts) == 3 and all(t["health"] == "up" for t in ts) and ts
        targets = wait_for("all three targets up", all_up, 40)
        for t in targets:
            if not t["scrapeUrl"].startswith("https://127.0.0.1:"):
                fail("scrape address %s" % t["scrapeUrl"])

        wait_for("every peer and module connected",
                 lambda: len(prom.query("txctrl_peer_connected == 1")) == 3
                 and len(prom.query("txctrl_module_connected == 1")) == 3, 60)

        # What fires from now on, per unit.
        fired = {}

        def watch():
            for a in prom.alerts():
                if a["state"] == "firing":
                    fired.setdefault(a["labels"].get("unit", "?"), set()).add(a["labels"]["alertname"])

        up_before = float(prom.query('txctrl_uptime_seconds{unit="u03"}')[0]["value"][1])
        # The peer goes away: no more heartbeats (the unit gives it up about 25 s later)
        # and its connection closed.
        for verb in ("heartbeat off", "tcp drop"):
            cut = send_line(os.path.join(units["u01"]["dir"], "peer.sock"), verb)
            if not cut.get("ok"):
                fail("peer.sock %s: %s" % (verb, cut))
        cyc = send_line(os.path.join(units["u03"]["dir"], "txsim.sock"), "power cycle", 20)
        if not cyc.get("ok"):
            fail("txsim.sock power cycle: %s" % cyc)
        note("u01's peer dropped, u03 power-cycled (uptime was %.0f s)" % up_before)

        # u03 came back with a new start: its uptime began again (a decrease in its
        # series), its start cause is no watchdog's; the others' did not.
        wait_for("u03's uptime reset", lambda: prom.query(
            'resets(txctrl_uptime_seconds{unit="u03"}[5m]) > 0'), 60, 1.0, watch)
        again = prom.query('resets(txctrl_uptime_seconds[5m]) > 0')
        if [r["metric"].get("unit") for r in again] != ["u03"]:
            fail("restarts seen: %s" % again)
        wd = prom.query('txctrl_start_info{unit="u03",cause="watchdog"} == 1')
        if wd:
            fail("u03's power cycle taken for a watchdog start: %s" % wd)

        def peer_lost_u01():
            lost = [a for a in prom.alerts() if a["labels"]["alertname"] == "TxctrlPeerLost"
                    and a["state"] == "firing"]
            return lost if any(a["labels"].get("unit") == "u01" for a in lost) else None
        lost = wait_for("TxctrlPeerLost firing for u01", peer_lost_u01, 90, 1.0, watch)
        others = [a["labels"].get("unit") for a in lost if a["labels"].get("unit") != "u01"]
        if others:
            fail("TxctrlPeerLost fires for %s too" % others)

        for verb in ("heartbeat on", "tcp connect"):
            back = send_line(os.path.join(units["u01"]["dir"], "peer.sock"), verb)
            if not back.get("ok"):
                fail("peer.sock %s: %s" % (verb, back))
        wait_for("TxctrlPeerLost cleared", lambda: not any(
            a["labels"]["alertname"] == "TxctrlPeerLost" for a in prom.alerts()), 60, 1.0, watch)

        # Long enough after the cycle for every scaled `for` of the link rules to pass.
        end = time.monotonic() + 14
        while time.monotonic() < end:
            watch()
            time.sleep(1)
        note("alerts that fired: %s" % {k: sorted(v) for k, v in fired.items()})
        false_u03 = fired.get("u03", set()) & CYCLE_FALSE
        if false_u03:
            fail("the power cycle of u03 raised %s" % sorted(false_u03))
        false_u02 = fired.get("u02", set()) & CYCLE_FALSE
        if false_u02:
            fail("u02, left alone, raised %s" % sorted(false_u02))
        if fired.get("u01", set()) & CYCLE_FALSE != {"TxctrlPeerLost"}:
            fail("u01 raised %s" % sorted(fired.get("u01", set())))
        ok = True
    finally:
        if fleet.poll() is None:
            os.kill(fleet.pid, signal.SIGTERM)
        try:
            fleet.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(fleet.pid, signal.SIGKILL)
            fleet.wait(5)
            print("FAIL: sim/fleet did not stop within 30 s of SIGTERM", flush=True)
            ok = False
        if desc:
            pids = [u["pid"] for u in desc["units"]] + [desc.get("prometheus_pid")]
            left = [p for p in pids if p and os.path.exists("/proc/%d" % p)]
            # Anything still running from the fleet's directory (daemons, emulators, txweb).
            fdir = desc["dir"]
            for pid in os.listdir("/proc"):
                if pid.isdigit():
                    try:
                        if os.readlink("/proc/%s/cwd" % pid).startswith(fdir):
                            left.append(int(pid))
                    except OSError:
                        pass
            if left:
                print("FAIL: left behind after stopping: %s" % sorted(set(left)), flush=True)
                for p in set(left):
                    try:
                        os.kill(p, signal.SIGKILL)
                    except OSError:
                        pass
                ok = False
        if ok:
            shutil.rmtree(top, ignore_errors=True)
        else:
            print("fleet files kept in " + top, flush=True)
    print("PASS" if ok else "FAIL", flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
