#!/usr/bin/env python3
"""A main daemon for the memory bench of large frames, written from the
protocol tables (frame header, binary command form, the challenge
authentication, the registration answer), not with the project's codec.

Listens on 127.0.0.1, writes its port to PORT_FILE and serves the daemon's
links one after the other. Lines on standard input steer it; what happens
is printed on standard output, one line each:

  preauth KIND SIZE COUNT  on the next link, answer the daemon's challenge
                           without knowing the constants: KIND "answer" is
                           one Control_IPCAuth of SIZE payload bytes (a wrong
                           digest and a filler parameter), KIND "junk" is
                           COUNT frames of SIZE bytes that are no command.
                           Prints "CHALLENGE n" when the challenge came,
                           waits for "go", then "SENT n bytes=B" and
                           "CLOSED n" once the daemon ended the link.
  ready                    authenticate the next link with the shipped
                           constants and register it; prints "READY n" once
                           the daemon sent Control_IPC_Connected. What the
                           daemon sends afterwards is read and dropped.
  send KIND SIZE COUNT     on the ready link: COUNT frames of SIZE payload
                           bytes of one kind (KINDS below); prints "SENT n"
                           after each.
  policies COUNT SIZE      on the ready link: COUNT policy additions, each
                           with a fresh policy id and a check list of about
                           SIZE characters; prints "SENT n" after the last.
  announce SIZE            on the ready link: the header of a frame of SIZE
                           payload bytes and its first KiB, and no more;
                           prints "ANNOUNCED".
  quit

KINDS, each filling its frame with the part that can grow:
  command      class 18, type 61, parameter 1 (a class nobody handles)
  unhandled    class 3, type 200, parameter 1 (no handler of the class
               takes it)
  nested       "command" inside the routing blob (parameter 247) of another
  junk         no command: parameter 1 announces more bytes than there are
  setproperty  "Control_SetProperty" (class 1, type 3): key "x", a text
               value (type flags: text)
  confighub    the configuration hub's feature data (class 1, type 110,
               action 7, feature 1): one record of filler
  ccpacket     a control-center packet (class 1, type 71, function 6)
               whose record carries a manager's command of filler
  checknow     the same packet for the daemon's check-now registration
               (class 18, type 5), the check-now command carrying the
               filler in parameter 1
  policy       a policy addition (class 1, type 82) whose one check (a
               process check) names a process of SIZE/2 characters
  disconnect   "Control_DisconnectIPC" (class 1, type 22) with a reason
               name of SIZE/2 characters
  routertime   the main daemon's time (class 1, type 107) as a text of
               SIZE/2 characters

  ipc_frame_peer.py PORT_FILE
"""

import hashlib
import os
import socket
import struct
import sys
import threading
import time

# The constants a main daemon ships with: A forms its answer to the client's
# challenge, B the client's answer to its own.
CONSTANT_A = bytes.fromhex("E197A7DB4F9E9288B307195FA30B940E")
CONSTANT_B = bytes.fromhex("63F8059652E8D481406FEAAFE4F63FA2")

CLASS_PARAM = 254


def frame(payload):
    # header size 8, second field 1, payload length, payload
    return struct.pack("<HHI", 8, 1, len(payload)) + payload


def command(ctype, cclass, params):
    """type, count, then id, 32-bit length, bytes in ascending id order."""
    items = dict(params)
    if cclass:
        items[CLASS_PARAM] = bytes([cclass])
    out = bytearray([ctype, len(items)])
    for pid in sorted(items):
        value = items[pid]
        out += bytes([pid]) + struct.pack("<I", len(value)) + value
    return bytes(out)


def parse(payload):
    if len(payload) < 2:
        return None
    ctype, count = payload[0], payload[1]
    at, params = 2, {}
    for _ in range(count):
        if at + 5 > len(payload):
            return None
        pid = payload[at]
        (length,) = struct.unpack_from("<I", payload, at + 1)
        at += 5
        if at + length > len(payload):
            return None
        params[pid] = payload[at:at + length]
        at += length
    cclass = params.get(CLASS_PARAM, b"\0")
    return ctype, (cclass[0] if len(cclass) == 1 else 0), params


def read_exact(sock, n):
    data = bytearray()
    while len(data) < n:
        piece = sock.recv(n - len(data))
        if not piece:
            raise EOFError
        data += piece
    return bytes(data)


def read_command(sock):
    size, _second, length = struct.unpack("<HHI", read_exact(sock, 8))
    if size != 8:
        raise ValueError("header size %d" % size)
    return parse(read_exact(sock, length))


def wait_for(sock, ctype, cclass):
    while True:
        cmd = read_command(sock)
        if cmd and cmd[0] == ctype and cmd[1] == cclass:
            return cmd


def wide(text):
    return text.encode("utf-16-le") + b"\0\0"


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def send_all(sock, data):
    """The bytes the other side took before it closed, if it did."""
    view = memoryview(data)
    sent = 0
    try:
        while sent < len(data):
            sent += sock.send(view[sent:])
    except OSError:
        pass
    return sent


def u32(value):
    return struct.pack("<I", value)


def record_list(items):
    return b"".join(u32(len(item)) + item for item in items)


def wide_body(size, overhead):
    """UTF-16 'x' characters filling what is left of SIZE after OVERHEAD."""
    return max(0, (size - overhead) // 2)


def check_list_json(process_name, check_id=None):
    check_id = check_id or "11111111-2222-4333-8444-%012x" % (os.getpid() & 0xffffffffffff)
    return ('[{"CheckID":"%s","CheckType":10,"EMailAccount":[],"Platform":[3],'
            '"Configuration":{"Process":"%s","AlertOnRunning":false}}]' % (check_id, process_name))


def policy_command(checks_text, policy_id=None):
    entry = command(0, 0, {1: wide("Checks"), 2: checks_text.encode("utf-16-le") + b"\0\0",
                           3: struct.pack("<Q", 1 << 35), 4: b"\1"})
    container = command(0, 0, {1: policy_id or os.urandom(16), 2: u32(1), 3: b"Monitoring",
                               4: record_list([entry]), 5: os.urandom(16)})
    return command(82, 1, {1: container})


def packet(manager_command, callback_id):
    """A relayed packet (class 1, type 71, function 6) whose record carries
    the manager's command as its inner command."""
    envelope = command(31, 14, {1: b"\xc7" * 48, 5: b"\x5a" * 256})
    record = command(1, 17, {1: struct.pack("<Q", 11), 2: envelope, 3: struct.pack("<i", 4711),
                             4: manager_command, 5: b"\0" * 16, 7: struct.pack("<i", 815),
                             8: struct.pack("<i", 3), 11: u32(2)})
    return command(71, 1, {1: struct.pack("<i", 6), 2: record, 3: u32(0), 4: callback_id})


# The daemon's packet registrations seen on the ready link: (class, type) ->
# callback id.
registrations = {}


def note_registration(cmd):
    if cmd is None:
        return
    ctype, cclass, params = cmd
    if ctype == 71 and cclass == 1 and params.get(1) == struct.pack("<i", 1):
        kind_class = params.get(2, b"")
        kind_type = params.get(3, b"")
        if len(kind_class) == 4 and len(kind_type) == 1:
            registrations[(struct.unpack("<I", kind_class)[0], kind_type[0])] = params.get(4, b"\0" * 16)


def large_payload(kind, size):
    if kind == "junk":
        # Parameter 1 announces more bytes than there are.
        return bytes([61, 1, 1]) + struct.pack("<I", size) + b"\xee" * (size - 7)
    if kind == "nested":
        # The routing blob (parameter 247) carries the command: tag 6, its
        # length, the command, four zero bytes.
        outer = 2 + 5 + 1 + 5 + 1 + 4 + 4
        inner = command(61, 18, {1: b"\x5a" * (size - outer - (2 + 5 + 1 + 5))})
        return command(61, 18, {247: bytes([6]) + struct.pack("<I", len(inner)) + inner + b"\0" * 4})
    if kind == "unhandled":
        return command(200, 3, {1: b"\x5a" * (size - (2 + 5 + 1 + 5))})
    if kind == "setproperty":
        overhead = len(command(3, 1, {1: wide("x"), 2: b"\0\0", 5: struct.pack("<Q", 1 << 35)}))
        return command(3, 1, {1: wide("x"), 2: wide("x" * wide_body(size, overhead)),
                              5: struct.pack("<Q", 1 << 35)})
    if kind == "confighub":
        def hub(item):
            return command(110, 1, {1: u32(7), 4: u32(1), 5: record_list([item])})
        return hub(b"\x5a" * (size - len(hub(b""))))
    if kind in ("ccpacket", "checknow"):
        callback = registrations.get((18, 5), b"\0" * 16) if kind == "checknow" else os.urandom(16)
        def build(filler):
            if kind == "checknow":
                inner = command(5, 18, {1: b"\x5a" * filler})
            else:
                inner = command(61, 18, {1: b"\x5a" * filler})
            return packet(inner, callback)
        return build(size - len(build(0)))
    if kind == "policy":
        overhead = len(policy_command(check_list_json("")))
        return policy_command(check_list_json("x" * wide_body(size, overhead)))
    if kind == "disconnect":
        overhead = len(command(22, 1, {1: struct.pack("<i", 0), 2: u32(1), 7: b"\0\0"}))
        return command(22, 1, {1: struct.pack("<i", 0), 2: u32(1), 7: wide("x" * wide_body(size, overhead))})
    if kind == "routertime":
        overhead = len(command(107, 1, {1: b"\0\0"}))
        return command(107, 1, {1: wide("x" * wide_body(size, overhead))})
    filler = size - (2 + 5 + 1 + 5)
    return command(61, 18, {1: b"\x5a" * filler})


def main():
    port_file = sys.argv[1]
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)

    links = 0
    ready = None
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            break
        if words[0] == "preauth":
            kind, size, count = words[1], int(words[2]), int(words[3])
            sock, _ = listener.accept()
            links += 1
            challenge = wait_for(sock, 45, 1)[2].get(9, b"")
            say("CHALLENGE %d length=%d" % (links, len(challenge)))
            for go in sys.stdin:
                if go.strip() == "go":
                    break
            sent = 0
            if kind == "answer":
                fill = size - len(command(45, 1, {9: b"\1" * 16, 10: b"\2" * 16, 1: b""}))
                payload = command(45, 1, {9: os.urandom(16), 10: b"\2" * 16, 1: b"\xab" * fill})
                sent += send_all(sock, frame(payload))
            else:
                block = frame(large_payload("junk", size))
                for _ in range(count):
                    done = send_all(sock, block)
                    sent += done
                    if done < len(block):
                        break
            say("SENT %d bytes=%d" % (links, sent))
            try:
                sock.settimeout(120)
                while sock.recv(65536):
                    pass
            except OSError:
                pass
            sock.close()
            say("CLOSED %d" % links)
        elif words[0] == "ready":
            sock, _ = listener.accept()
            links += 1
            challenge = wait_for(sock, 45, 1)[2][9]
            ours = os.urandom(16)
            sock.sendall(frame(command(45, 1, {10: hashlib.md5(challenge + CONSTANT_A).digest(), 9: ours})))
            answer = wait_for(sock, 45, 1)[2].get(10, b"")
            if answer != hashlib.md5(ours + CONSTANT_B).digest():
                say("WRONG ANSWER %d" % links)
            wait_for(sock, 1, 1)
            sock.sendall(frame(command(2, 1, {
                1: struct.pack("<I", 1),
                3: struct.pack("<I", 0x8001),
                4: struct.pack("<i", os.getpid()),
                5: bytes([1 if os.geteuid() == 0 else 0]),
                7: b"\0",
                8: wide("15"),
                9: wide("2"),
                10: wide("7"),
                13: b"\0",
            })))
            wait_for(sock, 60, 1)
            ready = sock

            def drain(s=sock):
                try:
                    while True:
                        note_registration(read_command(s))
                except (OSError, EOFError, ValueError):
                    pass

            threading.Thread(target=drain, daemon=True).start()
            say("READY %d" % links)
        elif words[0] == "announce" and ready is not None:
            # A header for SIZE payload bytes and the first KiB of them.
            size = int(words[1])
            send_all(ready, struct.pack("<HHI", 8, 1, size) + large_payload("command", size)[:1024])
            say("ANNOUNCED")
        elif words[0] == "send" and ready is not None:
            kind, size, count = words[1], int(words[2]), int(words[3])
            block = frame(large_payload(kind, size))
            for n in range(1, count + 1):
                if send_all(ready, block) < len(block):
                    say("SEND FAILED %d" % n)
                    break
                say("SENT %d" % n)
        elif words[0] == "policies" and ready is not None:
            count, size = int(words[1]), int(words[2])
            # Checks of about 200 characters each, as many as fill SIZE.
            for n in range(1, count + 1):
                checks = ",".join(check_list_json("p%d" % i, "11111111-2222-4333-8444-%012x" % (n * 1000 + i))[1:-1]
                                  for i in range(max(1, size // 200)))
                if send_all(ready, frame(policy_command("[" + checks + "]"))) == 0:
                    say("SEND FAILED %d" % n)
                    break
            say("SENT %d" % count)
    listener.close()


if __name__ == "__main__":
    main()
