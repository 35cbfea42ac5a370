#!/usr/bin/env python3
"""The room demo's helper (scripts/demo-room.sh): writes the members' plans,
reads the services' replies and plays a LAN game's discovery broadcast.

  demo-room.py prepare-plan ID ROOM WORK               the window's prepare plan
  demo-room.py connect-plan ID IDS WORK RELAY CERT     the connect plan, from the
                                                      others' prepare replies
  demo-room.py get FILE KEY[.KEY...]                   one member of a reply
  demo-room.py error FILE [STDERR]                     a refusal's own text
  demo-room.py status FILE                             one line of a status reply
  demo-room.py counters FILE [BEFORE]                  the engine counters that moved
  demo-room.py record-empty FILE                       0 when the record is empty
  demo-room.py listen PORT SECONDS READY_FILE          the first datagram on PORT
  demo-room.py search ADDRESS PORT COUNT               a game search, COUNT times
"""
import json
import os
import socket
import sys
import time

# The room's addressing; the underlay ("the internet") is 10.200.0.0/24.
SUBNET = "10.66.0.0"
PREFIX = 16
QUIC_PORT = 40015
SESSION_ID = 32
EPOCH = 1


def overlay_ip(member):
    return f"10.66.0.{member}"


def mac(member):
    return f"02:4b:00:00:20:{member:02x}"


def guid(member):
    return f"{{20200000-0000-4000-8000-0000000000{member:02x}}}"


def wire_ip(member):
    return f"10.200.0.{member}"


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def write(path, value):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=2)
        f.write("\n")


def prepare_plan(member, room, work):
    plan = {
        "room_id": room,
        "overlay_address": overlay_ip(member),
        "virtual_mac": mac(member),
        "subnet": SUBNET,
        "prefix_len": PREFIX,
        "mtu": 1400,
        "mode": "auto",
        "game_profile_id": "warcraft_3",
        "game_install_dir": "C:\\Games\\Warcraft III",
        "helper_dirs": [],
        "adapter": {"guid": guid(member), "alias": None, "provisioned_by_us": False},
    }
    path = os.path.join(work, f"prepare-{member}.json")
    write(path, plan)
    print(path)


def connect_plan(member, members, work, relay_endpoint, relay_certificate):
    peers = []
    for other in members:
        if other == member:
            continue
        prepared = load(os.path.join(work, f"prepare-{other}.reply"))
        peers.append({
            "user_id": f"user-{other}",
            "device_id": f"device-{other}",
            "peer_id": other,
            "virtual_ip": overlay_ip(other),
            "virtual_mac": mac(other),
            "noise_public_key": prepared["noise_public_key"],
            "certificate_fingerprint": prepared["certificate_fingerprint"],
            # Of two members only the lower id dials: a member is given the
            # addresses of the higher ids alone.
            "address": f"{wire_ip(other)}:{QUIC_PORT}" if other > member else None,
        })
    with open(os.path.join(work, f"token-{member}"), encoding="ascii") as f:
        token = f.read().strip()
    plan = {
        "session_id": SESSION_ID,
        "epoch": EPOCH,
        "local_peer_id": member,
        "bind": f"{wire_ip(member)}:{QUIC_PORT}",
        "stun_servers": [],
        "peers": peers,
        "relay": {
            "endpoint": relay_endpoint,
            "certificate": relay_certificate,
            "token": token,
            "session_id": SESSION_ID,
        },
    }
    path = os.path.join(work, f"connect-{member}.json")
    write(path, plan)
    print(path)


def get(path, keys):
    value = load(path)
    for key in keys.split("."):
        value = value[int(key)] if isinstance(value, list) else value[key]
    print(value if not isinstance(value, (dict, list)) else json.dumps(value))


def error(path, stderr_path=None):
    # The service's refusal, else what the check tool said, else the reply.
    text = ""
    try:
        reply = load(path)
        if isinstance(reply, dict) and "message" in reply:
            text = str(reply["message"])
            code = str(reply.get("code", ""))
            if code and code not in text:
                text += f" ({code})"
    except (OSError, ValueError):
        pass
    if not text and stderr_path and os.path.exists(stderr_path):
        with open(stderr_path, encoding="utf-8", errors="replace") as f:
            text = " ".join(f.read().split())
    if not text and os.path.exists(path):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = " ".join(f.read().split())
    print(text or "no answer")


def established(reply):
    return [p["peer_id"] for p in reply.get("peers", []) if p.get("established")]


def status(path):
    reply = load(path)
    up = established(reply)
    total = len(reply.get("peers", []))
    ready = "ready" if reply.get("ready") else "not ready"
    print(f"{reply.get('phase')}, {ready}, path {reply['path']['kind']}, "
          f"{len(up)} of {total} members connected ({', '.join(map(str, up)) or 'none'})")


# In the order a reader follows a frame: from the game, to the others, back.
COUNTER_WORDS = [
    ("captured", "captured"), ("sent", "sent"), ("received", "received"), ("injected", "injected"),
    ("fragments_sent", "fragments sent"), ("fragments_received", "fragments received"),
]


def counters(path, before_path=None):
    now = load(path)["counters"]
    before = load(before_path)["counters"] if before_path else {}
    moved = []
    for key, words in COUNTER_WORDS:
        delta = now.get(key, 0) - before.get(key, 0)
        if delta:
            moved.append(f"{words} +{delta}")
    drops = sum(v - before.get(k, 0) for k, v in now.items() if k.startswith("dropped_"))
    moved.append(f"dropped +{drops}")
    print(", ".join(moved))


def record_empty(path):
    record = load(path)
    values = record.values() if isinstance(record, dict) else record
    sys.exit(0 if not any(values) else 1)


def listen(port, seconds, ready_file):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", port))
        s.settimeout(seconds)
        with open(ready_file, "w", encoding="ascii") as f:
            f.write("ready\n")
        try:
            data, (host, _) = s.recvfrom(2048)
        except socket.timeout:
            print("nothing")
            sys.exit(1)
        print(f"{len(data)} bytes from {host}")


# Warcraft III's LAN game search: the header, the product "W3XP" reversed,
# the version, and a zero.
GAME_SEARCH = bytes([0xF7, 0x2F, 0x10, 0x00]) + b"PX3W" + bytes([26, 0, 0, 0, 0, 0, 0, 0])


def search(address, port, count):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        for i in range(count):
            s.sendto(GAME_SEARCH, (address, port))
            if i + 1 < count:
                time.sleep(0.3)


def main(argv):
    command, args = argv[1], argv[2:]
    if command == "prepare-plan":
        prepare_plan(int(args[0]), args[1], args[2])
    elif command == "connect-plan":
        connect_plan(int(args[0]), [int(m) for m in args[1].split(",")], args[2], args[3], args[4])
    elif command == "get":
        get(args[0], args[1])
    elif command == "error":
        error(*args)
    elif command == "status":
        status(args[0])
    elif command == "counters":
        counters(*args)
    elif command == "record-empty":
        record_empty(args[0])
    elif command == "listen":
        listen(int(args[0]), float(args[1]), args[2])
    elif command == "search":
        search(args[0], int(args[1]), int(args[2]))
    else:
        sys.exit(f"unknown command {command}")


if __name__ == "__main__":
    main(sys.argv)
