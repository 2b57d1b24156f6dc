#!/usr/bin/python3
"""Time to the first byte and to the end of a download over loopback, from a TCP-only
seeder (aria2c) and from a uTP-capable one (libtorrent), for a leecher with the engine's
libtorrent and several uTP connect time-outs, against the same leecher with uTP off.

  bench/utp_first_connection.py [--size MIB] [--rounds N] [--timeouts 3000,1000,500]

Needs python3-libtorrent and aria2 (Debian); prints a message and ends when one is missing.
Works in a fresh folder under /tmp; every process it starts it ends by its pid.
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

try:
    import libtorrent as lt
except ImportError:
    print("python3-libtorrent is not installed (apt-get install python3-libtorrent): skipped")
    sys.exit(0)
if not shutil.which("aria2c"):
    print("aria2c is not installed (apt-get install aria2): skipped")
    sys.exit(0)

ap = argparse.ArgumentParser()
ap.add_argument("--size", type=int, default=1024, help="payload in MiB")
ap.add_argument("--rounds", type=int, default=3)
ap.add_argument("--timeouts", default="3000,1000,500")
args = ap.parse_args()

QUIET = {"enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
         "allow_multiple_connections_per_ip": True}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_payload(root):
    payload = os.path.join(root, "payload.bin")
    chunk = os.urandom(1 << 20)
    with open(payload, "wb") as out:
        for _ in range(args.size):
            out.write(chunk)
    fs = lt.file_storage()
    lt.add_files(fs, payload)
    ct = lt.create_torrent(fs, 0, flags=lt.create_torrent.v1_only)
    lt.set_piece_hashes(ct, root)
    torrent = os.path.join(root, "payload.torrent")
    with open(torrent, "wb") as out:
        out.write(lt.bencode(ct.generate()))
    return torrent


def start_lt_seeder(root, torrent, port):
    ses = lt.session(dict(QUIET, listen_interfaces="127.0.70.2:%d" % port,
                          outgoing_interfaces="127.0.70.2"))
    atp = lt.add_torrent_params()
    atp.ti = lt.torrent_info(torrent)
    atp.save_path = root
    handle = ses.add_torrent(atp)
    while not handle.status().is_seeding:
        time.sleep(0.05)
    return ses


def leech(root, torrent, peer, settings):
    out = os.path.join(root, "out")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    ses = lt.session(dict(QUIET, listen_interfaces="127.0.70.9:0",
                          outgoing_interfaces="127.0.70.9", **settings))
    atp = lt.add_torrent_params()
    atp.ti = lt.torrent_info(torrent)
    atp.save_path = out
    start = time.time()
    handle = ses.add_torrent(atp)
    handle.connect_peer(peer)
    first = None
    while time.time() - start < 300:
        st = handle.status()
        if first is None and st.total_payload_download > 0:
            first = time.time() - start
        if st.is_seeding:
            return first, time.time() - start
        time.sleep(0.02)
    return first, None


def median(values):
    values = sorted(v for v in values if v is not None)
    return values[len(values) // 2] if values else float("nan")


def main():
    root = tempfile.mkdtemp(prefix="talvoro-utp-")
    aria = None
    try:
        torrent = make_payload(root)
        aria_port, lt_port = free_port(), free_port()
        aria = subprocess.Popen(
            ["aria2c", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
             "--enable-peer-exchange=false", "--disable-ipv6=true", "--interface=127.0.70.1",
             "--summary-interval=0", "--console-log-level=warn", "--file-allocation=none",
             "--listen-port=%d" % aria_port, "--dir=" + root, "--check-integrity=true",
             "--seed-ratio=0.0", torrent],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        seeder = start_lt_seeder(root, torrent, lt_port)
        time.sleep(3 + args.size / 400)  # aria2c verifies the payload before it seeds
        cases = [("uTP off", {"enable_outgoing_utp": False})]
        cases += [("utp_connect_timeout=%s" % t, {"utp_connect_timeout": int(t)})
                  for t in args.timeouts.split(",")]
        print("payload %d MiB, %d round(s), load %s" % (args.size, args.rounds,
                                                        open("/proc/loadavg").read().strip()))
        print("%-28s %-10s %10s %10s" % ("leecher", "seeder", "first s", "done s"))
        for name, settings in cases:
            for seeder_name, peer in (("aria2c", ("127.0.70.1", aria_port)),
                                      ("libtorrent", ("127.0.70.2", lt_port))):
                runs = [leech(root, torrent, peer, settings) for _ in range(args.rounds)]
                print("%-28s %-10s %10.2f %10.2f" % (name, seeder_name,
                                                     median(r[0] for r in runs),
                                                     median(r[1] for r in runs)))
                sys.stdout.flush()
        del seeder
    finally:
        if aria:
            aria.send_signal(signal.SIGTERM)
            aria.wait()
        shutil.rmtree(root, ignore_errors=True)


main()
