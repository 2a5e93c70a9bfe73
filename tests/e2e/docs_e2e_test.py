#!/usr/bin/env python3
"""The command examples of a documentation page, run as a reader would run them.

A fenced block whose lines start with "$ " is a command example. It is run when an
HTML comment (invisible on the rendered page) stands right before it:

    <!-- doctest -->                   in a fresh virtual unit, every emulator running
    <!-- doctest: unit --no-peer -->  in a fresh unit started with these launcher options
    <!-- doctest: no unit -->          without a unit (the block starts its own)
    <!-- doctest: ...; vary pid -->    JSON keys whose values differ from run to run
    <!-- doctest: ...; any order -->   each command's lines may come in any order

Every block gets a new sandbox directory, which the page calls DIR. A unit block runs as
the launcher's command, `txsim --headless --dir DIR -- sh`, once the unit is up, and all of
a block runs from the repository's top directory in one shell, so what one line defines
(a shell function, a variable) the next lines have. "build/sim/" stands for the build tree
under test. A line that ends with a backslash goes on on the next line.

The lines under a command are its answer as the page shows it: compared line by line,
JSON as JSON (key order free, the "vary" keys only present), other lines with trailing
blanks ignored; a line "..." stands for any number of lines. A command shown without an
answer must only succeed. A command example that is not marked fails the test: either it
runs or the page stops showing it as one.

usage: docs_e2e_test.py SOURCE_DIR BUILD_DIR PAGE.md
       docs_e2e_test.py --self-test     (the runner against pages made to fail)
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

# The shared helpers in tests/support; no byte-code left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from vunit import request  # noqa: E402
import vunit  # noqa: E402

LOOP_LINE = "----------------2014-11-29."  # the daemon's line as it enters its loop
UP_S = 60        # a fresh unit is up within this
BLOCK_S = 120    # one block, unit start included
PAGE_S = 540     # a whole page, under the suite's limit for the test
FENCE = re.compile(r"^(```+|~~~+)(.*)$")
MARK = re.compile(r"^<!--\s*doctest\b:?(.*?)-->\s*$")
PROMPT = re.compile(r"^\s*(?:[-*+>]\s+)?\$ ")


class Block:
    def __init__(self, line, opts, lines):
        self.line = line        # 1-based line of the first command
        self.unit = True
        self.unit_args = []
        self.vary = set()
        self.any_order = False
        for clause in filter(None, (c.strip() for c in opts.split(";"))):
            words = clause.split()
            if clause == "no unit":
                self.unit = False
            elif clause == "any order":
                self.any_order = True
            elif words[0] == "unit":
                self.unit_args = words[1:]
            elif words[0] == "vary":
                self.vary.update(words[1:])
            else:
                raise ValueError("line %d: unknown doctest clause %r" % (line, clause))
        self.commands = []      # [command text, [shown answer lines]]
        pending = None
        for text in lines:
            if pending is not None:
                pending += "\n" + text
                if not text.endswith("\\"):
                    self.commands.append([pending, []])
                    pending = None
            elif text.startswith("$ "):
                if text.endswith("\\"):
                    pending = text[2:]
                else:
                    self.commands.append([text[2:], []])
            elif self.commands:
                self.commands[-1][1].append(text)
            elif text.strip():
                raise ValueError("line %d: answer lines before the first command" % line)


def parse(path):
    """The page's marked blocks, and the lines of command examples nobody runs."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    blocks, run_lines = [], set()
    mark, i = None, 0
    while i < len(lines):
        text = lines[i]
        m = MARK.match(text.strip())
        fence = FENCE.match(text)
        if m:
            mark = (i + 1, m.group(1))
        elif fence:
            start, body = i + 1, []
            i += 1
            while i < len(lines) and not lines[i].startswith(fence.group(1)):
                body.append(lines[i])
                i += 1
            if mark is not None:
                if not any(b.startswith("$ ") for b in body):
                    raise ValueError("line %d: a doctest mark before a block without commands"
                                     % mark[0])
                blocks.append(Block(start + 1, mark[1], body))
                run_lines.update(range(start + 1, i + 1))
            mark = None
        elif text.strip():
            mark = None
        i += 1
    # A prompt anywhere else (a block without its mark, an indented example, one in a
    # list) is an example that would drift unseen.
    unmarked = [n + 1 for n, text in enumerate(lines)
                if PROMPT.match(text) and n + 1 not in run_lines]
    return blocks, unmarked


def expand(text, src, build, unit_dir):
    """DIR is the block's sandbox; build/sim/ the build tree under test."""
    text = re.sub(r"(?<![\w/.-])build/sim/", build.rstrip("/") + "/", text)
    return re.sub(r"\bDIR\b", unit_dir, text)


def json_same(shown, got, vary):
    if isinstance(shown, dict):
        if not isinstance(got, dict) or set(shown) != set(got):
            return False
        return all(k in vary or json_same(shown[k], got[k], vary) for k in shown)
    if isinstance(shown, list):
        return (isinstance(got, list) and len(shown) == len(got)
                and all(json_same(s, g, vary) for s, g in zip(shown, got)))
    return type(shown) is type(got) and shown == got


def line_same(shown, got, vary):
    if shown[:1] in "{[" and shown.strip():
        try:
            want = json.loads(shown)
        except ValueError:
            want = None
        if want is not None:
            try:
                return json_same(want, json.loads(got), vary)
            except ValueError:
                return False
    return shown.rstrip() == got.rstrip()


def lines_same(shown, got, vary):
    """shown against got, "..." matching any run of lines."""
    if not shown:
        return not got
    if shown[0].strip() == "...":
        return any(lines_same(shown[1:], got[k:], vary) for k in range(len(got) + 1))
    return bool(got) and line_same(shown[0], got[0], vary) and lines_same(shown[1:], got[1:], vary)


def lines_same_any_order(shown, got, vary):
    """Each shown line matches a line of got of its own; "..." allows more lines."""
    left = list(got)
    for s in shown:
        if s.strip() == "...":
            continue
        k = next((k for k, g in enumerate(left) if line_same(s, g, vary)), None)
        if k is None:
            return False
        del left[k]
    return not left or any(s.strip() == "..." for s in shown)


def script_for(block, src, build, unit_dir, out_dir):
    """One shell script: each command's output and status into files of out_dir."""
    parts = ["cd '%s' || exit 97" % src]
    for n, (cmd, _) in enumerate(block.commands):
        parts.append("{\n%s\n} > '%s/out.%d' 2>&1 < /dev/null" % (
            expand(cmd, src, build, unit_dir), out_dir, n))
        parts.append("rc=$?; echo $rc > '%s/rc.%d'; [ $rc = 0 ] || exit 1" % (out_dir, n))
    return "\n".join(parts) + "\n"


def wait_ready(unit_dir, args):
    """Inside the unit, before a block: the daemon in its loop and every emulator of
    the run in touch with it (the peer greeted, the module answering)."""
    def up():
        try:
            with open(os.path.join(unit_dir, "console.log"), errors="replace") as f:
                if LOOP_LINE not in f.read():
                    return False
        except OSError:
            return False
        if "--no-peer" not in args:
            st = request(os.path.join(unit_dir, "peer.sock"), "state")
            if not st or not st.get("tcp", {}).get("greeted"):
                return False
        if "--no-wifi" not in args:
            st = request(os.path.join(unit_dir, "wifi.sock"), "state")
            if not st or st.get("tcp", {}).get("status_answers", 0) < 1:
                return False
        if "--no-codec" not in args:
            if request(os.path.join(unit_dir, "codec.sock"), "state") is None:
                return False
        return True
    end = time.monotonic() + UP_S
    while time.monotonic() < end:
        if up():
            return 0
        time.sleep(0.1)
    sys.stderr.write("doctest: the unit in %s was not up within %d s\n" % (unit_dir, UP_S))
    return 1


def run_block(block, src, build, tmp, limit_s=BLOCK_S):
    """Runs one block for at most limit_s; None when it passed, else what went wrong."""
    unit_dir = os.path.join(tmp, "unit")
    out_dir = os.path.join(tmp, "out")
    os.makedirs(out_dir)
    script = os.path.join(tmp, "block.sh")
    with open(script, "w") as f:
        f.write(script_for(block, src, build, unit_dir, out_dir))
    env = vunit.unit_env()
    # The python3 of the page's commands is the one running this test.
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    if block.unit:
        txsim = os.path.join(build, "sim", "txsim", "txsim")
        argv = [txsim, "--headless", "--dir", unit_dir] + block.unit_args + [
            "--", "sh", "-c", '"$0" "$1" --wait-ready "$2" "$3" && exec sh "$4"',
            sys.executable, os.path.abspath(__file__), unit_dir, " ".join(block.unit_args),
            script]
    else:
        argv = ["sh", script]
    log = os.path.join(tmp, "run.log")
    with open(log, "w") as out:
        proc = vunit.start(argv, cwd=src, env=env, stdin=subprocess.DEVNULL, stdout=out,
                           stderr=subprocess.STDOUT)
        timed_out = False
        try:
            proc.wait(timeout=limit_s)
        except subprocess.TimeoutExpired:
            timed_out = True
            vunit.stop(proc)
    with open(log, errors="replace") as f:
        run_output = f.read()
    for n, (cmd, shown) in enumerate(block.commands):
        where = "line %d: $ %s" % (block.line, cmd.split("\n")[0])
        try:
            with open(os.path.join(out_dir, "rc.%d" % n)) as f:
                rc = int(f.read())
            with open(os.path.join(out_dir, "out.%d" % n), errors="replace") as f:
                got = f.read()
        except (OSError, ValueError):
            return "%s\n  %s (status %s); the run said:\n%s" % (
                where, "ran out of time (%.0f s)" % limit_s if timed_out else "did not run",
                proc.returncode, run_output[-4000:])
        got_lines = got.split("\n")
        if got_lines and got_lines[-1] == "":
            got_lines.pop()
        shown = [expand(s, src, build, unit_dir) for s in shown]
        if rc != 0:
            return "%s\n  exit status %d, output:\n%s" % (where, rc, got)
        same = lines_same_any_order if block.any_order else lines_same
        if shown and not same(shown, got_lines, block.vary):
            return "%s\n  the page shows:\n%s\n  it printed:\n%s" % (
                where, "\n".join(shown), got)
    if block.unit and proc.returncode != 0:
        return "line %d: the launcher ended with %s:\n%s" % (block.line, proc.returncode,
                                                               run_output[-4000:])
    return None


def check_page(src, build, page, quiet=False):
    """Runs a page's marked blocks. Returns (lines of the blocks that failed, lines of
    the command examples not marked) and prints what it found."""
    blocks, unmarked = parse(page)
    name = os.path.relpath(page, src)
    failed = []
    page_end = time.monotonic() + PAGE_S
    for block in blocks:
        tmp = tempfile.mkdtemp(prefix="doctest.")
        started = time.monotonic()
        try:
            why = run_block(block, src, build, tmp,
                            max(1.0, min(BLOCK_S, page_end - started)))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        if not quiet:
            print("%s:%d: %s (%.1f s)" % (name, block.line, "FAILED" if why else "ok",
                                          time.monotonic() - started), flush=True)
        if why:
            failed.append(block.line)
            if not quiet:
                print("%s:%s" % (name, why))
    if not quiet:
        for n in unmarked:
            print("%s:%d: a command example that no test runs: mark it <!-- doctest -->"
                  % (name, n))
        print("%s: %d blocks passed, %d failed, %d command examples not marked"
              % (name, len(blocks) - len(failed), len(failed), len(unmarked)))
    return failed, unmarked


# The runner itself: a page of blocks that must pass and blocks that must fail, none
# of which needs a unit. A runner that lets everything through is the fault looked for.
SELF_TEST_PAGE = """\
<!-- doctest: no unit -->
```console
$ f() { echo "hello $1"; }
$ f DIR
hello DIR
$ echo '{"b": [1, 2], "a": {"c": null}}'
{"a":{"c":null},"b":[1,2]}
$ printf 'x\\ny\\nz\\n'
x
...
z
$ echo one \\
      two
one two
$ true
```
<!-- doctest: no unit; vary pid; any order -->
```console
$ printf '{"pid":7,"ok":true}\\nsecond\\n'
second
{"ok":true,"pid":1}
```
<!-- doctest: no unit -->
```console
$ echo '{"a":1}'
{"a":2}
```
<!-- doctest: no unit -->
```console
$ echo '{"a":1,"b":2}'
{"a":1}
```
<!-- doctest: no unit -->
```console
$ echo 1
1
$ false
$ echo never
never
```
<!-- doctest: no unit -->
```console
$ printf 'x\\ny\\n'
y
x
```
<!-- doctest: no unit -->
```console
$ echo '{"n": 1}'
{"n": true}
```
```console
$ echo unmarked
unmarked
```

    $ echo indented
"""


def self_test():
    tmp = tempfile.mkdtemp(prefix="doctest-self.")
    try:
        page = os.path.join(tmp, "page.md")
        with open(page, "w") as f:
            f.write(SELF_TEST_PAGE)
        failed, unmarked = check_page(tmp, tmp, page, quiet=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    lines = SELF_TEST_PAGE.split("\n")
    firsts = [n + 1 for n, l in enumerate(lines)
              if l.startswith("$ ") and n > 0 and lines[n - 1].startswith("```")]
    want_failed = firsts[2:7]      # wrong value, extra key, a failing command, order, type
    want_unmarked = [firsts[7], len(lines) - 1]
    if failed != want_failed or unmarked != want_unmarked:
        print("self-test: failed blocks %s (want %s), unmarked %s (want %s)"
              % (failed, want_failed, unmarked, want_unmarked))
        return 1
    print("self-test: 7 blocks judged as meant, 2 unmarked examples found")
    return 0


def main(argv):
    if len(argv) == 4 and argv[1] == "--wait-ready":
        return wait_ready(argv[2], argv[3].split())
    if len(argv) == 2 and argv[1] == "--self-test":
        return self_test()
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    src, build, page = (os.path.abspath(a) for a in argv[1:])
    failed, unmarked = check_page(src, build, page)
    return 1 if failed or unmarked else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
