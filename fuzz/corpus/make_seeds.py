#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets (fuzz/corpus/<target>/).

Run from the repository root: python3 fuzz/corpus/make_seeds.py [FACTORY_IMAGE]
FACTORY_IMAGE is a 1024-byte "sysconfig" as the unit writes it at its first
start; without it the settings seeds are left as they are.
"""
import os
import struct
import sys

ROOT = os.path.dirname(os.path.abspath(__file__))
FRAME = 524
HEADER = 0x55AA


def put(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def frame(cmd, param=0, data=b"", origin=0, header=HEADER):
    body = struct.pack("<III", header, cmd, origin) + bytes([param]) + data
    return body + bytes(FRAME - len(body))


def text_frame(cmd, text):
    body = struct.pack("<III", HEADER, cmd, 0) + text
    return body + bytes(FRAME - len(body))


# ---- peer control stream ---------------------------------------------------
uart_cfg = struct.pack("<HHHH", 4, 0, 0, 0)
put("peer_frames", "hello", text_frame(0xAA, b"NET MSG: I am client!\n"))
put("peer_frames", "hello_unterminated", text_frame(0xAA, b"A" * (FRAME - 12)))
put("peer_frames", "tally_on_off", frame(7, 0) + frame(7, 1))
put("peer_frames", "decode_then_new_format", frame(6, 3) + frame(6, 3) + frame(6, 5))
put("peer_frames", "return_video", frame(2, 1) + frame(2, 0))
put("peer_frames", "uart_data", frame(8, 5, b"hello"))
put("peer_frames", "uart_config", frame(9, 1, uart_cfg) + frame(8, 3, b"abc"))
put("peer_frames", "reboot", frame(0))
put("peer_frames", "reconnect", frame(5))
put("peer_frames", "unknown_code", frame(0x33, 9))
put("peer_frames", "bad_header_after_good", frame(7, 0) + frame(7, 0, header=0x1234))
put("peer_frames", "cut_short", frame(7, 0) + frame(6, 3)[:100])

# ---- Wi-Fi module status answers -------------------------------------------
def status(connected=1, channel=149, signal=45, snr=30, speed=300,
           ssid=b"QZ-M70", region=b"US", ip=b"192.168.1.50"):
    rec = struct.pack("<III", connected, channel, 0)
    rec += ssid.ljust(33, b"\0") + b"secret".ljust(65, b"\0") + region.ljust(18, b"\0")
    rec += ip.ljust(16, b"\0") + bytes(84) + b"255.255.255.0".ljust(16, b"\0") + bytes(90)
    rec += bytes([0, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E]) + struct.pack("<I", 1)
    rec += bytes(6) + bytes(2) + struct.pack("<IiI", signal, snr, speed)
    assert len(rec) == 364
    body = struct.pack("<III", HEADER, 6, 1) + rec
    return body + bytes(FRAME - len(body))


put("wifi_status", "auto_connected_twice", b"\x01" + status() + status())
put("wifi_status", "fixed_rate_weak", b"\x02" + status(signal=10, snr=3, speed=12))
put("wifi_status", "disconnected", b"\x01" + status(connected=0, channel=0, signal=0))
put("wifi_status", "channel_change", b"\x01" + status(channel=36) + status(channel=36))
put("wifi_status", "full_texts", b"\x01" + status(ssid=b"S" * 33, region=b"R" * 18, ip=b"1" * 16))
put("wifi_status", "not_an_answer", b"\x01" + b"\xff" * FRAME)

# ---- address search answers -------------------------------------------------
def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("<%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def search_packet(cmd=1, ip="192.168.1.50", mask="255.255.255.0", gw="192.168.1.1", mode=0):
    def a(t):
        return bytes(int(x) for x in t.split("."))
    head = struct.pack("<III", cmd, 0, 0) + a(ip) + a(mask) + a(gw) + struct.pack("<I", mode)
    tail = b"QZ-M70".ljust(16, b"\0") + b"kwpe3#za".ljust(16, b"\0")
    pkt = head + b"\0\0" + tail
    return head + struct.pack("<H", csum(pkt)) + tail


put("search_ip", "answer_manual", search_packet())
put("search_ip", "answer_dhcp", search_packet(mode=1, ip="10.0.0.7", mask="255.0.0.0", gw="10.0.0.1"))
put("search_ip", "answer_extra_bytes", search_packet() + b"\x01\x02\x03")
put("search_ip", "search_request", search_packet(cmd=0))
put("search_ip", "short", search_packet()[:40])

# ---- codec queue requests (op, arg pairs) ----------------------------------
put("codec_requests", "both_requests", bytes([0, 0, 1, 0]))
put("codec_requests", "full_queue_then_drain", bytes([4, 39, 0, 0, 1, 0, 0, 0, 3, 5, 5, 0]))
put("codec_requests", "queue_removed", bytes([7, 1, 0, 0, 7, 0, 1, 0]))
put("codec_requests", "settings_change", bytes([6, 1, 0, 0, 6, 200, 1, 0]))
put("codec_requests", "other_codes", bytes([2, 11, 2, 3, 2, 5]))

# ---- IP, MAC and text helpers ----------------------------------------------
for name, text in [("dotted", b"192.168.1.1"), ("fixed", b"010.000.000.001"),
                   ("max", b"255.255.255.255"), ("over_range", b"999.1.2.3"),
                   ("empty_groups", b"1..2"), ("too_many_groups", b"1.2.3.4.5.6"),
                   ("mac", b"00:1A:2b:3C:4d:5E"), ("mac_short", b"0A:1b"), ("empty", b"")]:
    put("ip_text", name, text)

# ---- serial configuration record -------------------------------------------
put("uart_config", "115200_8n1", struct.pack("<HHHH", 4, 0, 0, 0) + b"abc")
put("uart_config", "9600_7o2", struct.pack("<HHHH", 0, 1, 1, 1))
put("uart_config", "460800_8e1", struct.pack("<HHHH", 6, 0, 2, 0) + b"x" * 40)
put("uart_config", "out_of_table", struct.pack("<HHHH", 7, 9, 9, 9))

# ---- board socket request lines --------------------------------------------
for name, line in [("ping", b"ping"), ("sdi_code", b"sdi 9"), ("sdi_none", b"sdi none"),
                   ("sdi_regs", b"sdi regs 1 2 3 4"), ("spi_fail", b"spi fail transfer"),
                   ("spi_off", b"spi fail off"), ("lcd", b"lcd"), ("cgram", b"cgram"),
                   ("leds", b"leds"), ("press", b"press select 100"), ("hold", b"hold up"),
                   ("release", b"release up"), ("press_nowait", b"press exit 20 nowait"),
                   ("wait", b"wait 50"), ("home", b"home"), ("events", b"events"),
                   ("events_since", b"events 4294967295"), ("alarms", b"alarms"),
                   ("hang", b"hang wifi"),
                   ("unknown", b"frobnicate 1 2")]:
    put("board_verbs", name, line)

# ---- the emulators' and the launcher's control sockets -----------------------
SOCKET_VERBS = {
    "peer_verbs": [
        ("state", b"state"), ("tally", b"tally 1"), ("return_video", b"return-video 0x1"),
        ("serial", b"serial 81 01 04 38 02 ff"), ("serial_config", b"serial-config 0 3 1 2 1"),
        ("reconnect", b"reconnect"), ("reboot", b"reboot"), ("heartbeat", b"heartbeat off"),
        ("tcp_drop", b"tcp drop"), ("tcp_reset", b"tcp reset"), ("tcp_connect", b"tcp connect"),
        ("tcp_abandon", b"tcp abandon"), ("raw", b"raw eeee\tee"),
        ("silent_open", b"silent open 192.168.98.100"), ("silent_close", b"silent close"),
        ("bad_tally", b"tally 256"), ("nul_address", b"silent open 1.2.3.4\0\xff"),
    ],
    "wifi_verbs": [
        ("state", b"state"), ("signal", b"signal 45"), ("snr", b"snr -5"), ("rate", b"rate 300"),
        ("connected", b"connected 0"), ("channel", b"channel 149"), ("obey", b"obey off"),
        ("silent", b"silent on"), ("search", b"search off"), ("fade", b"fade 55 5 20.5"),
        ("drop", b"drop"), ("stray", b"stray 16"), ("flood", b"flood 3"), ("cut", b"cut 100"),
        ("restart", b"restart 10"), ("bad_fade", b"fade 1 2 1e400"),
    ],
    "camera_verbs": [
        ("send", b"send 81 01 04 38 02 FF"), ("stream", b"stream 4096"),
        ("answer", b"answer on"), ("received", b"received"), ("config", b"config"),
        ("state", b"state"), ("bad_send", b"send 8"),
    ],
    "codec_verbs": [
        ("state", b"state"), ("burst", b"burst 20 5"), ("burst_default", b"burst 1000"),
        ("burst_wrapped", b"burst 4294967297"), ("unknown", b"\xff launch"),
    ],
    "txsim_verbs": [
        ("state", b"state"), ("cycle", b"power cycle"), ("off", b"power off"),
        ("on", b"power on\r"), ("unknown", b"power up"),
    ],
}
for target, seeds in SOCKET_VERBS.items():
    for name, line in seeds:
        put(target, name, line)

# ---- settings files ---------------------------------------------------------
# flags (1 main, 2 backup, 4 fix main checksum, 8 fix backup checksum),
# main length (u16), main bytes, backup bytes.
if len(sys.argv) > 1:
    with open(sys.argv[1], "rb") as f:
        img = f.read()
    assert len(img) == 1024
    def settings(flags, main, bak):
        return bytes([flags]) + struct.pack("<H", len(main)) + main + bak
    put("settings", "factory_both", settings(3, img, img))
    put("settings", "factory_main_only", settings(1, img, b""))
    put("settings", "factory_backup_only", settings(2, b"", img))
    put("settings", "main_damaged", settings(3, img[:8] + b"\xff" + img[9:], img))
    put("settings", "main_short", settings(3, img[:500], img))
    bad_fields = bytearray(img)
    bad_fields[16:1024] = b"\xff" * (1024 - 16)
    put("settings", "all_fields_ff_fixed_sum", settings(1 | 4, bytes(bad_fields), b""))
    put("settings", "none", settings(0, b"", b""))
