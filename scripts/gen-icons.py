#!/usr/bin/env python3
"""Packs pre-rendered square PNGs (<dir>/<size>.png) into icon.icns and icon.ico.

Both containers hold the PNG bytes unchanged, so output is as deterministic as the input.
"""
import struct
import sys
from pathlib import Path

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

# icns element types that accept PNG data, with their pixel size.
ICNS_TYPES = [
    (b"ic11", 32),    # 16x16@2x
    (b"ic12", 64),    # 32x32@2x
    (b"ic07", 128),
    (b"ic13", 256),   # 128x128@2x
    (b"ic08", 256),
    (b"ic14", 512),   # 256x256@2x
    (b"ic09", 512),
    (b"ic10", 1024),  # 512x512@2x
]

ICO_SIZES = [16, 32, 48, 256]


def load_png(src: Path, size: int) -> bytes:
    data = (src / f"{size}.png").read_bytes()
    if data[:8] != PNG_SIGNATURE or data[12:16] != b"IHDR":
        sys.exit(f"gen-icons: {size}.png is not a PNG")
    width, height = struct.unpack(">II", data[16:24])
    if (width, height) != (size, size):
        sys.exit(f"gen-icons: {size}.png is {width}x{height}, expected {size}x{size}")
    return data


def build_icns(src: Path) -> bytes:
    body = b"".join(
        ostype + struct.pack(">I", 8 + len(png)) + png
        for ostype, png in ((t, load_png(src, s)) for t, s in ICNS_TYPES)
    )
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def build_ico(src: Path) -> bytes:
    images = [load_png(src, s) for s in ICO_SIZES]
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = [], []
    for size, png in zip(ICO_SIZES, images):
        # A dimension byte of 0 stands for 256.
        dim = 0 if size >= 256 else size
        entries.append(struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(png), offset))
        blobs.append(png)
        offset += len(png)
    return header + b"".join(entries) + b"".join(blobs)


def main() -> None:
    if len(sys.argv) != 3:
        sys.exit("usage: gen-icons.py <png-dir> <out-dir>")
    src, out = Path(sys.argv[1]), Path(sys.argv[2])
    (out / "icon.icns").write_bytes(build_icns(src))
    (out / "icon.ico").write_bytes(build_ico(src))


if __name__ == "__main__":
    main()
