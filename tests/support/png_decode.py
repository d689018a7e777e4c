#!/usr/bin/env python3
"""Decodes an 8-bit RGB PNG independently of the runtime's writer, checking every chunk CRC,
the chunk order and the zlib stream (with its Adler-32), and writes the pixels as raw RGB bytes.

usage: png_decode.py IMAGE.png OUT.rgb
prints: "<width> <height> <IDAT chunk count> <stored deflate block count>"
"""
import struct
import sys
import zlib


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def read_chunks(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("bad signature")
    pos, chunks = 8, []
    while pos < len(data):
        if pos + 12 > len(data):
            fail("truncated chunk at %d" % pos)
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        if len(body) != length:
            fail("truncated %r" % kind)
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if zlib.crc32(kind + body) & 0xFFFFFFFF != crc:
            fail("bad CRC in %r" % kind)
        chunks.append((kind, body))
        pos += 12 + length
    return chunks


def count_stored_blocks(stream):
    """Walks the deflate blocks of a zlib stream that holds only stored blocks; -1 otherwise."""
    pos, blocks = 2, 0
    while True:
        head = stream[pos]
        if head & 0x06:
            return -1
        length, nlength = struct.unpack("<HH", stream[pos + 1:pos + 5])
        if length ^ 0xFFFF != nlength:
            fail("stored block length check fails")
        pos += 5 + length
        blocks += 1
        if head & 1:
            return blocks


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def unfilter(raw, width, height):
    stride, out, previous = width * 3, bytearray(), bytearray(width * 3)
    if len(raw) != height * (stride + 1):
        fail("raw image is %d bytes, expected %d" % (len(raw), height * (stride + 1)))
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - 3] if i >= 3 else 0
            up = previous[i]
            upleft = previous[i - 3] if i >= 3 else 0
            predictor = [0, left, up, (left + up) // 2, paeth(left, up, upleft)]
            if kind > 4:
                fail("bad filter %d" % kind)
            line[i] = (line[i] + predictor[kind]) & 0xFF
        out += line
        previous = line
    return bytes(out)


def main():
    chunks = read_chunks(open(sys.argv[1], "rb").read())
    kinds = [kind for kind, _ in chunks]
    if kinds[0] != b"IHDR" or kinds[-1] != b"IEND" or chunks[-1][1] != b"":
        fail("chunk order %r" % kinds)
    width, height, depth, colour, compression, filtering, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    if (depth, colour, compression, filtering, interlace) != (8, 2, 0, 0, 0):
        fail("not 8-bit RGB")
    stream = b"".join(body for kind, body in chunks if kind == b"IDAT")
    inflater = zlib.decompressobj()
    raw = inflater.decompress(stream)
    if not inflater.eof or inflater.unused_data:
        fail("zlib stream incomplete or followed by junk")
    open(sys.argv[2], "wb").write(unfilter(raw, width, height))
    print(width, height, kinds.count(b"IDAT"), count_stored_blocks(stream))


main()
