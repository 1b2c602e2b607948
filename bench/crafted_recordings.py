"""Crafted recordings for bench/faults.py --convert: small files whose
headers make a decoder hold or do far more than their size suggests. Built
here byte by byte (the Ogg case re-pages a short Vorbis file that the ffmpeg
command-line tool encodes), so the bench needs no fixtures.
"""
import struct
import subprocess
import tempfile
import os


def _box(kind, payload):
    return struct.pack(">I", len(payload) + 8) + kind + payload


def _full(*words):
    return b"\0\0\0\0" + b"".join(struct.pack(">I", w) for w in words)


def mov_index_bomb(chunks=42, samples_per_chunk=0x7FFFFFFF):
    """QuickTime PCM whose `chunks` chunks claim `samples_per_chunk` samples
    each: FFmpeg indexes one entry per 1024 samples of every chunk while it
    opens the file (42 x 2^31-1: 2 GB)."""
    sound = b"\0" * 6 + struct.pack(">HHHIHHHHI", 1, 0, 0, 0, 1, 16, 0, 0, 16000 << 16)
    stsd = _box(b"stsd", _full(1) + _box(b"sowt", sound))
    stco = _box(b"stco", _full(chunks, *([48] * chunks)))
    stbl = _box(b"stbl", stsd + _box(b"stts", _full(1, 1, 1)) + _box(b"stsc", _full(1, 1, samples_per_chunk, 1))
                + _box(b"stsz", _full(2, 1)) + stco)
    hdlr = _box(b"hdlr", _full(0) + b"soun" + b"\0" * 13)
    minf = _box(b"minf", _box(b"smhd", _full(0)) + stbl)
    mdia = _box(b"mdia", _box(b"mdhd", _full(0, 0, 16000, 16000, 0)) + hdlr + minf)
    tkhd = _box(b"tkhd", _full(0, 0, 1, 0, 16000, 0, 0, 0, 0x01000000, 0x10000, 0, 0, 0, 0x10000, 0, 0, 0,
                               0x40000000, 0, 0))
    mvhd = _box(b"mvhd", _full(0, 0, 16000, 16000, 0x10000, 0x01000000, 0, 0, 0x10000, 0, 0, 0, 0x10000, 0, 0, 0,
                               0x40000000, 0, 0, 0, 0, 0, 0, 2))
    return (_box(b"ftyp", b"qt  \0\0\2\0qt  ") + _box(b"mdat", b"\0" * 64)
            + _box(b"moov", mvhd + _box(b"trak", tkhd + mdia)))


def _crc8(b):
    crc = 0
    for x in b:
        crc ^= x
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


_CRC16 = []
for _i in range(256):
    _c = _i << 8
    for _ in range(8):
        _c = ((_c << 1) ^ 0x8005) & 0xFFFF if _c & 0x8000 else (_c << 1) & 0xFFFF
    _CRC16.append(_c)


def _crc16(b):
    crc = 0
    for x in b:
        crc = ((crc << 8) & 0xFFFF) ^ _CRC16[(crc >> 8) ^ x]
    return crc


def _utf8_number(n):
    if n < 0x80:
        return bytes([n])
    if n < 0x800:
        return bytes([0xC0 | n >> 6, 0x80 | n & 0x3F])
    if n < 0x10000:
        return bytes([0xE0 | n >> 12, 0x80 | (n >> 6) & 0x3F, 0x80 | n & 0x3F])
    return bytes([0xF0 | n >> 18, 0x80 | (n >> 12) & 0x3F, 0x80 | (n >> 6) & 0x3F, 0x80 | n & 0x3F])


def flac(rate, channels, block, seconds=None, frames=None, flip=False, declare=True):
    """FLAC of constant subframes (a few bytes a frame whatever it decodes
    to): `block` samples a frame (up to 65535) in `channels` channels at
    `rate` (STREAMINFO), or alternating 48 and 44.1 kHz frame by frame when
    `flip`. The length is `seconds` of audio or `frames` frames."""
    if frames is None:
        frames = int(seconds * rate) // block
    total = frames * block if declare and not flip else 0
    packed = rate << 44 | (channels - 1) << 41 | 15 << 36 | total
    out = bytearray(b"fLaC\x80\0\0\x22" + struct.pack(">HH", block, block) + b"\0" * 6
                    + packed.to_bytes(8, "big") + b"\0" * 16)
    body = b"".join(b"\x00" + struct.pack(">h", 100) for _ in range(channels))
    for n in range(frames):
        rate_code = 0 if not flip else (0xA if n % 2 == 0 else 0x9)
        head = bytes([0xFF, 0xF8, 0x70 | rate_code, (channels - 1) << 4 | 0x8]) + _utf8_number(n) \
            + struct.pack(">H", block - 1)
        head += bytes([_crc8(head)])
        frame = head + body
        out += frame + struct.pack(">H", _crc16(frame))
    return bytes(out)


_OGG_CRC = []
for _i in range(256):
    _c = _i << 24
    for _ in range(8):
        _c = ((_c << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if _c & 0x80000000 else (_c << 1) & 0xFFFFFFFF
    _OGG_CRC.append(_c)


def _ogg_crc(b):
    crc = 0
    for x in b:
        crc = ((crc << 8) & 0xFFFFFFFF) ^ _OGG_CRC[(crc >> 24) ^ x]
    return crc


def _ogg_pages(data):
    pages, at = [], 0
    while at + 27 <= len(data) and data[at:at + 4] == b"OggS":
        nseg = data[at + 26]
        size = 27 + nseg + sum(data[at + 27:at + 27 + nseg])
        pages.append(bytearray(data[at:at + size]))
        at += size
    return pages


def looped_vorbis(size):
    """Ogg Vorbis of about `size` bytes: the audio pages of 20 s of silent
    48 kHz stereo, repeated with their granule positions unchanged (so the
    stream declares 20 s) and their sequence numbers and checksums made
    consistent, so that every copy decodes again."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "seed.ogg")
        subprocess.run(["ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-t", "20",
                        "-ac", "2", "-c:a", "libvorbis", "-q:a", "0", path], check=True)
        pages = _ogg_pages(open(path, "rb").read())
    head = [p for p in pages if struct.unpack("<q", bytes(p[6:14]))[0] == 0]
    audio = [p for p in pages if struct.unpack("<q", bytes(p[6:14]))[0] != 0]
    out = bytearray(b"".join(head))
    seq = len(head)
    while len(out) < size:
        for p in audio:
            q = bytearray(p)
            q[5] &= ~0x04  # no end of stream
            q[18:22] = struct.pack("<I", seq)
            q[22:26] = b"\0\0\0\0"
            q[22:26] = struct.pack("<I", _ogg_crc(q))
            out += q
            seq += 1
    return bytes(out)
