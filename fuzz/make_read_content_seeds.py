#!/usr/bin/env python3
"""Writes the seed corpus of mc_fuzz_read_content: the contents of an example frame's file
(frame 7, 32 bytes of pixels) as the example payload writes it, and damaged variants.

The layout, little-endian: magic "MCFR", pixel count, the pixels, XXH3 (64-bit, seed 0) of
the pixels. Run it again whenever that layout or its hash changes, so that the seeds that
should read back still do:
    python3 fuzz/make_read_content_seeds.py
It hashes through the system's libxxhash (Debian's libxxhash0, which libxxhash-dev pulls in).
"""
import ctypes
import ctypes.util
import os
import struct

MAGIC = 0x4D434652
PIXELS = bytes((11 + 37 * i) & 0xFF for i in range(32))


def xxh3_64(data: bytes) -> int:
    lib = ctypes.CDLL(ctypes.util.find_library("xxhash") or "libxxhash.so.0")
    lib.XXH3_64bits.restype = ctypes.c_uint64
    lib.XXH3_64bits.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    return lib.XXH3_64bits(data, len(data))


def frame(size_field: int = len(PIXELS)) -> bytes:
    return struct.pack("<II", MAGIC, size_field) + PIXELS + struct.pack("<Q", xxh3_64(PIXELS))


def main() -> None:
    good = frame()
    seeds = {
        "frame": good,
        "trailing": good + b"xyz",  # Read ignores what follows the frame
        "bad_checksum": good[:-1] + bytes([good[-1] ^ 1]),
        "wrong_size": frame(len(PIXELS) - 1),
        "truncated": good[:20],
        "zeros": bytes(len(good)),
        "empty": b"",
    }
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus",
                          "mc_fuzz_read_content")
    for name, content in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(content)


if __name__ == "__main__":
    main()
