"""A virtual unit for the Python tests: the launcher started in a session of its
own with a clean environment, its control sockets, bounded waits, and its end."""
import json
import os
import signal
import socket
import subprocess
import time


def unit_env():
    """This process's environment without what would point the launcher at another
    daemon or sandbox."""
    return {k: v for k, v in os.environ.items() if k not in ("TXSIM_DAEMON", "TXSIM_DIR")}


def request(path, line):
    """One request line on a control socket: its JSON answer, None when there is none."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(path)
            s.sendall((line + "\n").encode())
            data = b""
            while not data.endswith(b"\n") and len(data) < 1 << 20:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        return json.loads(data.decode())
    except (OSError, ValueError):
        return None


def wait_for(pred, seconds, what):
    """pred()'s first true value within seconds; AssertionError naming what otherwise."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        got = pred()
        if got:
            return got
        time.sleep(0.05)
    raise AssertionError("not within %d s: %s" % (seconds, what))


def start(argv, **popen_args):
    """Starts argv (the launcher, or a shell around it) as the leader of a new
    session, with unit_env() unless an env is given."""
    popen_args.setdefault("env", unit_env())
    return subprocess.Popen(argv, start_new_session=True, **popen_args)


def stop(proc, grace_s=10):
    """Ends what start() started, its whole session: SIGTERM, SIGKILL after grace_s."""
    if proc.poll() is not None:
        return
    os.killpg(proc.pid, signal.SIGTERM)
    try:
        proc.wait(timeout=grace_s)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
