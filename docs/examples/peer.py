#!/usr/bin/env python3
"""A minimal peer unit, standard library only. It connects to the unit's TCP port 5010
and greets, sends a heartbeat to UDP port 5310 every second, sends one frame for each
line "CMD PARAM [HEX DATA]" read from standard input ("7 0" lights the tally lamp) and
prints what the unit says. usage: peer.py [UNIT_ADDRESS [SECONDS]] (192.168.98.112, 10)"""
import select, socket, struct, sys, time

unit = sys.argv[1] if len(sys.argv) > 1 else "192.168.98.112"
end = time.monotonic() + (float(sys.argv[2]) if len(sys.argv) > 2 else 10)

def frame(cmd, body=b""):  # 524 bytes: header, cmd, origin; param and data from offset 12
    return struct.pack("<III", 0x55AA, cmd, 2) + body.ljust(512, b"\0")

for attempt in range(50):  # a unit that is still starting refuses: try for 10 s
    try:
        tcp = socket.create_connection((unit, 5010), timeout=5)
        break
    except OSError:
        time.sleep(0.2)
else:
    sys.exit("the unit does not accept a connection")
tcp.sendall(frame(0xAA, b"NET MSG: I am client!\n\0"))  # the greeting, text from offset 12
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
commands = open(0, "rb", buffering=0)  # unbuffered: select sees every line waiting
got, next_beat, last_answer, inputs = b"", None, None, [tcp, udp, commands]
while time.monotonic() < end:
    if next_beat is not None and time.monotonic() >= next_beat:  # only its arrival counts
        udp.sendto(b"RX Heartbeat!\n", (unit, 5310))
        next_beat = time.monotonic() + 1
    for r in select.select(inputs, [], [], 0.1)[0]:
        if r is udp:  # 20 bytes: format code, bit-rate code, "TX Heartbeat!\n"
            answer = udp.recv(256)[:2]
            if answer != last_answer:
                print("heartbeat answer: format %d, bit rate %d" % tuple(answer), flush=True)
            last_answer = answer
        elif r is tcp:
            data = tcp.recv(4096)
            if not data:
                sys.exit("the unit closed the connection")
            got += data
            while len(got) >= 524:  # TCP cuts and joins: take whole 524-byte frames
                f, got = got[:524], got[524:]
                head, cmd, param = *struct.unpack_from("<II", f), f[12]
                if head != 0x55AA:
                    sys.exit("out of step with the unit's frames")
                if cmd == 0xBB:  # greeted: the heartbeat starts
                    print("unit:", f[12:f.index(0, 12)].decode().strip(), flush=True)
                    next_beat = next_beat or time.monotonic()
                else:
                    data = " data " + f[13:13 + param].hex(" ") if cmd == 8 else ""  # camera bytes
                    print("unit: frame %d param %d%s" % (cmd, param, data), flush=True)
        else:
            line = commands.readline()
            if not line:  # end of input: no more commands, the heartbeat goes on
                inputs.remove(commands)
            words = line.split()
            if len(words) >= 2:
                body = bytes([int(words[1])]) + bytes.fromhex(b"".join(words[2:]).decode())
                tcp.sendall(frame(int(words[0]), body))
