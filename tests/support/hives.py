"""Registry hive files for the tests: a minimal empty hive of our own (a regf base block and one hbin holding the root
key and its security cell, 8 KiB), filled through libhivex (python3-hivex). No hive of a real Windows is used.

As a program, for the unit tests: hives.py OUT JSON, JSON an object {key path: {value name: [type, data]}} with type
REG_SZ, REG_EXPAND_SZ or REG_DWORD; a key path of "" is the root."""

import json
import struct
import sys

BLOCK = 0x1000
HBIN_HEADER = 0x20
TYPES = {"REG_SZ": 1, "REG_EXPAND_SZ": 2, "REG_DWORD": 4}


def _sid(revision_authority, *subauthorities):
    return struct.pack("<BB", 1, len(subauthorities)) + struct.pack(">Q", revision_authority)[2:] + \
        b"".join(struct.pack("<I", s) for s in subauthorities)


def _root_descriptor():
    """Self-relative: owner Administrators, group SYSTEM, a DACL allowing SYSTEM full access."""
    owner, group, system = _sid(5, 32, 544), _sid(5, 18), _sid(5, 18)
    ace = struct.pack("<BBHI", 0, 0, 8 + len(system), 0xF003F) + system  # ACCESS_ALLOWED, KEY_ALL_ACCESS
    acl = struct.pack("<BBHHH", 2, 0, 8 + len(ace), 1, 0) + ace
    head = 20
    return struct.pack("<BBHIIII", 1, 0, 0x8004, head, head + len(owner), 0, head + len(owner) + len(group)) + \
        owner + group + acl


def _cell(payload):
    size = (4 + len(payload) + 7) & ~7
    return struct.pack("<i", -size) + payload + b"\0" * (size - 4 - len(payload))


def empty_hive():
    """The bytes of a hive with only its root key."""
    nk_offset = HBIN_HEADER
    name = b"ROOT"
    nk_size = (80 + len(name) + 7) & ~7
    sk_offset = nk_offset + nk_size
    flags = 0x04 | 0x08 | 0x20  # the hive's entry, never deleted, ASCII name
    nk = b"nk" + struct.pack("<HQIIIIIIIIIIHHIIIIHH", flags, 0, 0, 0xFFFFFFFF, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0,
                             0xFFFFFFFF, sk_offset, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0, len(name), 0) + name
    descriptor = _root_descriptor()
    # One security cell, its own neighbour both ways, used by the root.
    sk = b"sk" + struct.pack("<HIIII", 0, sk_offset, sk_offset, 1, len(descriptor)) + descriptor
    cells = _cell(nk) + _cell(sk)
    free = BLOCK - HBIN_HEADER - len(cells)
    cells += struct.pack("<i", free) + b"\0" * (free - 4)
    hbin = b"hbin" + struct.pack("<IIQQI", 0, BLOCK, 0, 0, 0) + cells
    base = bytearray(BLOCK)
    struct.pack_into("<4sIIQIIIIIII", base, 0, b"regf", 1, 1, 0, 1, 3, 0, 1, nk_offset, BLOCK, 1)
    checksum = 0
    for (word,) in struct.iter_unpack("<I", bytes(base[:0x1FC])):
        checksum ^= word
    struct.pack_into("<I", base, 0x1FC, checksum)
    return bytes(base) + hbin


def _data(kind, data):
    if kind == "REG_DWORD":
        return struct.pack("<I", int(data))
    return (data + "\0").encode("utf-16-le")


def write_hive(path, keys):
    """A hive file at `path` holding `keys` ({key path: {value name: (type, data)}}), written through libhivex."""
    import hivex  # python3-hivex
    with open(path, "wb") as f:
        f.write(empty_hive())
    h = hivex.Hivex(str(path), write=True)
    for key, values in keys.items():
        node = h.root()
        for part in [p for p in key.split("\\") if p]:
            child = h.node_get_child(node, part)
            node = child if child else h.node_add_child(node, part)
        if values:
            h.node_set_values(node, [{"key": name, "t": TYPES[kind], "value": _data(kind, data)}
                                     for name, (kind, data) in values.items()])
    h.commit(None)


if __name__ == "__main__":
    write_hive(sys.argv[1], json.loads(sys.argv[2]))
