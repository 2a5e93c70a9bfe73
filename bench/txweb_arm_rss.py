#!/usr/bin/env python3
"""Resident memory of the board's txweb (static armhf) under qemu-arm.

A virtual unit (sim build, its own web console left out) gives the daemon and
its control socket; the command of the unit runs the board build of txweb under
qemu-arm against that socket, inside the unit's private namespaces (it reaches
127.0.0.1 of the unit only). Taken from outside the guest:

  - the guest's own resident memory: the Rss of the qemu process's mappings
    that lie in the guest's address space (the 4 GiB from the guest base,
    found from where txweb's own file is mapped), read from /proc/PID/smaps;
  - qemu-arm's whole VmRSS, and the same less the VmRSS of qemu-arm running a
    static armhf program that only sleeps (the translator's own share).

Idle first, then after the first password is set and after two logins (each
one a slow password hash of 16 MiB), then again after a pause.

usage: txweb_arm_rss.py --txsim TXSIM --txweb ARM_TXWEB --www WWW_DIR
Prints table rows (figure | value | goal). Exit 77 without qemu-arm or the
armhf compiler (for the idle yardstick).
"""
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

SKIP = 77
PORT = 8443


def arg(name, default=None):
    a = sys.argv
    return a[a.index(name) + 1] if name in a and a.index(name) + 1 < len(a) else default


def kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def guest_kib(pid, exe):
    """Rss of the mappings inside the guest's 4 GiB, in KiB."""
    maps = []
    with open(f"/proc/{pid}/smaps") as f:
        cur = None
        for line in f:
            head = line.split()
            if "-" in head[0] and len(head) >= 5 and ":" in head[3]:
                lo, hi = (int(x, 16) for x in head[0].split("-"))
                cur = [lo, hi, head[5] if len(head) > 5 else "", 0]
                maps.append(cur)
            elif head[0] == "Rss:" and cur is not None:
                cur[3] = int(head[1])
    real = os.path.realpath(exe)
    own = [m for m in maps if m[2] == real]
    if not own:
        return None
    # txweb's image lies at the bottom of the guest's space (a static ARM
    # program links at 0x10000); the guest base lies just below it (0 on an
    # x86-64 host, where qemu maps the guest's 4 GiB at its own addresses).
    base = max(0, min(m[0] for m in own) - 0x20000)
    return sum(m[3] for m in maps if base <= m[0] < base + (1 << 32) + 0x20000)


def request(method, path, body=None):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(f"https://127.0.0.1:{PORT}{path}", data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, context=ctx, timeout=60) as r:
            return r.status, json.loads(r.read() or b"{}")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"{}")


def api(sock, req, *args):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(sock)
        s.sendall((json.dumps({"v": 1, "req": req, "args": list(args)}) + "\n").encode())
        data = b""
        while b"\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    return json.loads(data.split(b"\n")[0])


def wait(pred, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            if pred():
                return
        except OSError:
            pass
        time.sleep(0.2)
    raise RuntimeError("not within %d s: %s" % (seconds, what))


def inner():
    unit = os.environ["TXSIM_DIR"]
    exe, www, out, tmp = arg("--txweb"), arg("--www"), arg("--out"), arg("--tmp")
    rows = []

    def row(figure, value, goal):
        rows.append(f"| {figure} | {value} | {goal} |")
        with open(out, "w") as f:
            f.write("\n".join(rows) + "\n")
        print("txweb_arm_rss: %s: %s" % (figure, value), file=sys.stderr)

    sock = os.path.join(unit, "root/var/run/txctrl.sock")
    wait(lambda: api(sock, "status").get("ok"), 30, "the daemon answers its API")
    qemu = shutil.which("qemu-arm")
    # The yardstick: qemu-arm with a static armhf program that only sleeps.
    idle = subprocess.Popen([qemu, os.path.join(tmp, "sleeper")])
    log = open(os.path.join(unit, "txweb-arm.log"), "w")
    web = subprocess.Popen([qemu, exe, "--dir", unit, "--https-port", str(PORT), "--http-port", "0",
                            "--www", www], stdout=log, stderr=log)
    try:
        def up():
            with socket.create_connection(("127.0.0.1", PORT), timeout=1):
                return True
        wait(up, 60, "txweb under qemu-arm listens")
        time.sleep(10)

        def figures(when):
            q, y, g = kib(web.pid), kib(idle.pid), guest_kib(web.pid, exe)
            hwm = kib(web.pid, "VmHWM")
            row(f"armhf txweb under qemu-arm, {when}: guest resident memory",
                "%.2f MiB (qemu-arm VmRSS %.2f MiB, less an idle qemu-arm's %.2f MiB: %.2f MiB; qemu-arm peak %.2f MiB)"
                % (g / 1024 if g is not None else float("nan"), q / 1024, y / 1024, (q - y) / 1024, hwm / 1024),
                "<= 4 MiB")

        figures("idle, no client")

        # The guest's resident memory sampled every 10 ms while the requests run.
        peak = [0]
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                g = guest_kib(web.pid, exe)
                if g is not None and g > peak[0]:
                    peak[0] = g
                time.sleep(0.01)

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            code = api(sock, "web-code")["code"]
            status, body = request("POST", "/api/v1/setup", {"code": code, "password": "correct horse 42"})
            if not body.get("ok"):
                raise RuntimeError("setup refused: %d %s" % (status, body))
            time.sleep(1)
            figures("1 s after the first password was set")
            for _ in range(2):
                status, body = request("POST", "/api/v1/login", {"password": "correct horse 42"})
                if not body.get("ok"):
                    raise RuntimeError("login refused: %d %s" % (status, body))
        finally:
            sampling.set()
            sampler.join()
        row("armhf txweb under qemu-arm, peak guest resident memory while the password was set and checked",
            "%.2f MiB (sampled every 10 ms)" % (peak[0] / 1024), "-")
        time.sleep(1)
        figures("1 s after two logins")
        time.sleep(15)
        figures("15 s later")
    finally:
        for p in (web, idle):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def outer():
    txsim, exe, www = (os.path.abspath(arg(k)) for k in ("--txsim", "--txweb", "--www"))
    if not shutil.which("qemu-arm") or not shutil.which("arm-linux-gnueabihf-gcc"):
        print("skipped: qemu-arm or arm-linux-gnueabihf-gcc missing", file=sys.stderr)
        sys.exit(SKIP)
    if not os.access(exe, os.X_OK):
        print("no armhf txweb at %s: make target" % exe, file=sys.stderr)
        sys.exit(2)
    tmp = tempfile.mkdtemp(prefix="txweb-arm-rss-")
    src = os.path.join(tmp, "sleeper.c")
    with open(src, "w") as f:
        f.write("#include <unistd.h>\nint main(void) { for (int i = 0; i < 600; ++i) sleep(1); return 0; }\n")
    subprocess.run(["arm-linux-gnueabihf-gcc", "-static", "-O2", "-o", os.path.join(tmp, "sleeper"), src], check=True)
    out = os.path.join(tmp, "rows.md")
    env = dict(os.environ)
    env.pop("TXSIM_DIR", None)
    cmd = [txsim, "--headless", "--no-web", "--dir", os.path.join(tmp, "unit"), "--",
           sys.executable, os.path.abspath(__file__), "--inner", "--txweb", exe, "--www", www,
           "--out", out, "--tmp", tmp]
    try:
        rc = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, timeout=300, start_new_session=True).returncode
    except subprocess.TimeoutExpired:
        rc = 124
    if os.path.exists(out):
        sys.stdout.write(open(out).read())
    if rc != 0:
        print("the run in the unit ended with %d; kept %s" % (rc, tmp), file=sys.stderr)
        sys.exit(1)
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    if "--inner" in sys.argv:
        try:
            inner()
        except Exception as e:  # the reason, then a failed status for the launcher
            print("txweb_arm_rss: %s" % e, file=sys.stderr)
            sys.exit(1)
    else:
        outer()
