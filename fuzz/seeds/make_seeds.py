#!/usr/bin/python3
"""Writes the seed inputs of every fuzz target into fuzz/seeds/<target>/.

The seeds are committed; this script is how they were made, and makes the
same bytes again (run it after changing a target's input format). Each
seed is small and well formed, or nearly, so that the fuzzer starts from
inputs that reach deep into the code: a tar with the wanted libraries, an
ONNX model the check accepts, a WAV file the reader accepts, and so on.
scripts/fuzz.sh copies them into the working corpus before a run.

Usage: fuzz/seeds/make_seeds.py   (needs python3-onnx, as scripts/setup.sh
installs it)
"""
import io
import os
import struct
import sys
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def wav(samples, rate=16000, channels=1, bits=16, fmt=1, extra=b"", odd_chunk=False):
    data = b"".join(struct.pack("<h", s) for s in samples)
    fmt_body = struct.pack("<HHIIHH", fmt, channels, rate, rate * channels * bits // 8, channels * bits // 8, bits)
    chunks = b"fmt " + struct.pack("<I", len(fmt_body)) + fmt_body
    if odd_chunk:
        chunks += b"LIST" + struct.pack("<I", 3) + b"abc\x00"  # odd size, one pad byte
    chunks += extra + b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks


def elf(machine=62, etype=3, bits=2, filesz_extra=0):
    """A minimal ELF file: header, one PT_LOAD covering the file, one PT_DYNAMIC."""
    ehsize, phentsize, phnum = 64, 56, 2
    size = ehsize + phentsize * phnum + 16
    ident = b"\x7fELF" + bytes([bits, 1, 1, 0]) + bytes(8)
    header = ident + struct.pack("<HHIQQQIHHHHHH", etype, machine, 1, 0, ehsize, 0, 0, ehsize, phentsize, phnum,
                                 64, 0, 0)
    load = struct.pack("<IIQQQQQQ", 1, 5, 0, 0, 0, size + filesz_extra, size + filesz_extra, 0x1000)
    dynamic = struct.pack("<IIQQQQQQ", 2, 6, ehsize + phentsize * phnum, 0, 0, 16, 16, 8)
    return header + load + dynamic + bytes(16)


def tar(entries, fmt=tarfile.USTAR_FORMAT, compression=""):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:" + compression, format=fmt) as t:
        for kind, name, value in entries:
            info = tarfile.TarInfo(name)
            info.mtime = 1700000000
            data = None
            if kind == "f":
                data = value.encode()
                info.size, info.mode = len(data), 0o755
            elif kind == "l":
                info.type, info.linkname = tarfile.SYMTYPE, value
            elif kind == "d":
                info.type, info.mode = tarfile.DIRTYPE, 0o755
            t.addfile(info, io.BytesIO(data) if data is not None else None)
    out = buf.getvalue()
    if compression:
        return out
    # Without the padding to tarfile's 10 KiB record: the entries, then the
    # two zero blocks that end an archive.
    end = len(out.rstrip(b"\0"))
    end = (end + 511) // 512 * 512
    return out[:end] + bytes(1024)


def onnx_models():
    import onnx
    from onnx import TensorProto, helper

    def model(meta=None, out_type=TensorProto.FLOAT, out_shape=("N", 4), function=False, inputs=True):
        nodes = [helper.make_node("ReduceMean", ["x"], ["embedding"], axes=[1], keepdims=0)]
        functions, opsets = [], [helper.make_opsetid("", 13)]
        if function:
            nodes = [helper.make_node("F", ["x"], ["embedding"], domain="t")]
            functions = [helper.make_function("t", "F", ["a"], ["b"], [helper.make_node("F", ["a"], ["b"], domain="t")],
                                              [helper.make_opsetid("", 13), helper.make_opsetid("t", 1)])]
            opsets.append(helper.make_opsetid("t", 1))
        ins = [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "T", 4])] if inputs else []
        out = helper.make_tensor_value_info("embedding", out_type, list(out_shape))
        graph = helper.make_graph(nodes, "seed", ins, [out])
        m = helper.make_model(graph, opset_imports=opsets, producer_name="seed", functions=functions)
        m.ir_version = 8
        md = {"framework": "3d-speaker", "output_dim": "4", "sample_rate": "16000", "normalize_samples": "1",
              "language": "English"} if meta is None else meta
        for k, v in md.items():
            p = m.metadata_props.add()
            p.key, p.value = k, v
        return m.SerializeToString()

    good = {"framework": "3d-speaker", "output_dim": "4", "sample_rate": "16000", "normalize_samples": "1",
            "language": "English"}
    return {
        "good": model(),
        "wespeaker_global_mean": model({**good, "framework": "wespeaker", "feature_normalize_type": "global-mean"}),
        "no_metadata": model({}),
        "rate_8000": model({**good, "sample_rate": "8000"}),
        "double_output": model(out_type=TensorProto.DOUBLE),
        "wrong_dim": model(out_shape=("N", 5)),
        "rank_3": model(out_shape=("N", 1, 4)),
        "recursive_function": model(function=True),
        "no_inputs": model(inputs=False),
    }


def convert_seeds():
    """convert_fuzz: a fifth of a second of tone in every accepted format
    (a fiftieth for the uncompressed ones, to keep the seeds small),
    made with the FFmpeg command-line tool (bit-exact mode, no metadata)."""
    import subprocess
    import tempfile
    formats = [
        ("wav_44k_stereo", "wav", "-ar 44100 -ac 2 -c:a pcm_s16le"),
        ("wav_8k_mulaw", "wav", "-ar 8000 -c:a pcm_mulaw"),
        ("wav_48k_float", "wav", "-ar 48000 -c:a pcm_f32le"),
        ("flac_48k_24bit", "flac", "-ar 48000 -c:a flac -sample_fmt s32 -bits_per_raw_sample 24"),
        ("mp3", "mp3", "-ar 22050 -ac 2 -c:a libmp3lame -b:a 32k"),
        ("vorbis", "ogg", "-ar 16000 -c:a libvorbis -q:a 0"),
        ("opus_webm", "webm", "-ar 48000 -c:a libopus -b:a 16k"),
        ("opus_ogg", "opus", "-ar 48000 -c:a libopus -b:a 16k"),
        ("aac_m4a", "m4a", "-ar 22050 -c:a aac -b:a 24k"),
        ("alac_caf", "caf", "-ar 8000 -c:a alac"),
        ("aiff", "aiff", "-ar 8000 -c:a pcm_s16be"),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        for name, ext, args in formats:
            lossy = ext in ("mp3", "ogg", "webm", "opus", "m4a")
            out = os.path.join(tmp, name + "." + ext)
            cmd = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:d=" + ("0.2" if lossy else "0.02"),
                   "-map_metadata", "-1", "-fflags", "+bitexact", "-flags:a", "+bitexact"] + args.split() + [out]
            subprocess.run(cmd, check=True)
            with open(out, "rb") as f:
                write("convert_fuzz", name, f.read())
    # Files joined end to end: Vorbis at 16 then 48 kHz (a chained Ogg
    # stream), MP3s at 16 and 8 kHz.
    with tempfile.TemporaryDirectory() as tmp:
        parts = {}
        for name, codec, rate in (("a.ogg", "libvorbis", 16000), ("b.ogg", "libvorbis", 48000),
                                  ("a.mp3", "libmp3lame", 16000), ("b.mp3", "libmp3lame", 8000)):
            out = os.path.join(tmp, name)
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:d=0.2",
                            "-map_metadata", "-1", "-fflags", "+bitexact", "-flags:a", "+bitexact", "-ar", str(rate),
                            "-c:a", codec, out], check=True)
            parts[name] = open(out, "rb").read()
        write("convert_fuzz", "chained_ogg", parts["a.ogg"] + parts["b.ogg"])
        write("convert_fuzz", "joined_mp3", parts["a.mp3"] + parts["b.mp3"])
    # Crafted headers that claim more than the file holds (see
    # bench/crafted_recordings.py): an MP4 index of 88 million packets, FLAC
    # at 1 MHz in 8 channels, FLAC whose rate flips every 16 samples, four
    # hours of FLAC in 50 kB, looped Vorbis pages.
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
    import crafted_recordings as cr
    write("convert_fuzz", "mov_index_bomb", cr.mov_index_bomb())
    write("convert_fuzz", "flac_1mhz_8ch", cr.flac(1000000, 8, 4096, frames=8))
    write("convert_fuzz", "flac_rate_flips", cr.flac(48000, 1, 16, frames=200, flip=True))
    write("convert_fuzz", "flac_4h", cr.flac(16000, 1, 65535, seconds=14390))
    write("convert_fuzz", "vorbis_looped", cr.looped_vorbis(20000))
    write("convert_fuzz", "concat", "ffconcat version 1.0\nfile /etc/passwd\n")
    write("convert_fuzz", "hls", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nhttp://127.0.0.1:9/a.ts\n")


def main():
    convert_seeds()
    # wav_fuzz: whole files for ReadWAV (and PCM16).
    write("wav_fuzz", "mono16k", wav([0, 1000, -1000, 32767, -32768, 5, -5, 0]))
    write("wav_fuzz", "list_chunk_odd", wav([100, -100, 200, -200], odd_chunk=True))
    write("wav_fuzz", "rate_8000", wav([1, 2, 3, 4], rate=8000))
    write("wav_fuzz", "stereo", wav([1, 2, 3, 4], channels=2))
    write("wav_fuzz", "float_format", wav([0, 0], fmt=3))
    write("wav_fuzz", "cut", wav([7] * 16)[:50])

    # media_fuzz: a length byte, that many bytes of Content-Type, the body.
    for name, ctype, body in [
        ("wav", "audio/wav", wav([0, 300, -300, 0])),
        ("octet", "application/octet-stream", struct.pack("<4h", 1, -1, 32767, -32768)),
        ("l16_params", "Audio/L16; rate=16000; channels=1", struct.pack("<2h", 5, -5)),
        ("repeated_param", "audio/wav; rate=1; rate=2", wav([1, 2])),
        ("none_riff", "", wav([1, 2])),
        ("unicode_space", "\u00a0audio/x-wav\u3000; charset=\"x\"", wav([3, 4])),
        ("text", "text/plain", b"hello"),
    ]:
        c = ctype.encode()
        write("media_fuzz", name, bytes([len(c)]) + c + body)

    # qf_fuzz: query values.
    for i, text in enumerate(["2.5", "-1", "1e400", "1e-400", "inf", "-Infinity", "NaN", "-nan", "0x1p-2",
                              "1_000.5", " 2", ".5", "5.", "+0"]):
        write("qf_fuzz", "v%02d" % i, text)

    # flags_fuzz: command lines, arguments separated by NUL bytes.
    for i, args in enumerate([
        ["--model-dir", "/m", "--threads", "3", "--window=0.5", "-check", "a.wav"],
        ["a.wav", "-local=false", "--", "-x"],
        ["--threads=0x1F", "--window", "1_0.5e-1", "b"],
        ["-help"],
        ["--check=maybe", "--nope"],
        ["-window", "-inf", "-threads", "99999999999999999999"],
    ]):
        write("flags_fuzz", "args%d" % i, "\0".join(args))

    # json_vector_fuzz: vector documents and manifests.
    for i, text in enumerate([
        '{"embedding":[1,2.5e-3,-0,null]}',
        "[0.1,-0.5,3.4028235e38,1e-45]",
        '{"EMBEDDING":[1],"x":{"y":[1,{"z":"\\u00e9\\ud800"}]},"embedding":[2]}',
        '{"\u212aind":1,"embedding\u017f":[1],"embedd\u0131ng":[2],"embedding":[]}',
        '{"name":"m","version":"1","installPath":"/x","files":{"model":"a.onnx","x":null}}',
        "null",
        '{"embedding":[1e39]}',
        '[1,2,3] trailing',
    ]):
        write("json_vector_fuzz", "doc%d" % i, text)

    # score_body_fuzz: score request bodies.
    for i, text in enumerate([
        '{"a":[1,0],"b":[0,1]}',
        '{"a":[1,2],"b":[2,1],"mean":[0.5,0.5]}',
        '{"embedding":[1,2],"candidates":{"x":[1,2],"y":[2,1],"x":[3,3]},"mean":null}',
        '{"embedding":[1],"candidates":null,"candidates":{"z":[1]}}',
        '{"A":[1],"B":[null],"other":{"deep":[[[]]]}}',
        '{"a":[1,0],"b":',
    ]):
        write("score_body_fuzz", "body%d" % i, text)

    # extract_tar_fuzz: an even first byte means a plain tar, an odd one
    # bzip2; the target wants d/lib/a.so and d/lib/b.so.
    wanted = [("d", "d/", ""), ("f", "d/lib/a.so", "liba"), ("f", "./d/lib/b.so", "libb"),
              ("f", "d/include/x.h", "header"), ("l", "d/lib/c.so", "a.so")]
    write("extract_tar_fuzz", "plain_ustar", b"\x00" + tar(wanted))
    write("extract_tar_fuzz", "bzip2_ustar", b"\x01" + tar(wanted, compression="bz2"))
    long_name = "d/lib/" + "x/../" * 25 + "a.so"
    write("extract_tar_fuzz", "plain_pax_long", b"\x00" + tar([("f", long_name, "a"), ("f", "d/lib/b.so", "b")],
                                                               fmt=tarfile.PAX_FORMAT))
    write("extract_tar_fuzz", "plain_gnu_long", b"\x00" + tar([("f", long_name, "a"), ("f", "d/lib/b.so", "b")],
                                                               fmt=tarfile.GNU_FORMAT))
    write("extract_tar_fuzz", "plain_escapes", b"\x00" + tar([("f", "../d/lib/a.so", "x"), ("f", "/d/lib/b.so", "y"),
                                                              ("l", "d/lib/a.so", "/etc/passwd")]))

    # elf_check_fuzz: whole library files.
    write("elf_check_fuzz", "x86_64_so", elf())
    write("elf_check_fuzz", "truncated", elf(filesz_extra=4096))
    write("elf_check_fuzz", "aarch64", elf(machine=183))
    write("elf_check_fuzz", "executable", elf(etype=2))
    write("elf_check_fuzz", "elf32", elf(bits=1))

    # model_check_fuzz takes the model bytes; model_check_file_fuzz a read
    # window size byte first (0 = 64 KiB), then the model.
    for name, data in onnx_models().items():
        write("model_check_fuzz", name, data)
        write("model_check_file_fuzz", name + "_window7", b"\x07" + data)
    write("model_check_file_fuzz", "good_window_default", b"\x00" + onnx_models()["good"])

    # http_stream_fuzz: a byte choosing how the stream is cut into writes,
    # then whole request streams (pipelined, chunked, cut off, refused).
    streams = {
        "health_pipelined": b"\x00GET /api/health HTTP/1.1\r\nHost: x\r\n\r\nHEAD /api/health HTTP/1.1\r\nHost: x\r\n\r\n"
                            b"GET /x/../api//health?a=1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
        "score_length": b"\x03POST /v1/score HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\nContent-Length: 21\r\n\r\n"
                        b'{"a":[1,0],"b":[1,0]}GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n',
        "score_chunked_trailer": b"\x01POST /v1/score HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n"
                                 b"Transfer-Encoding: chunked\r\n\r\n5;ext=1\r\n{\"a\":\r\n10\r\n[1,0],\"b\":[1,0]}\r\n"
                                 b"0\r\nX-Trailer: 1\r\n\r\n",
        "embed_continue": b"\x05POST /v1/embed?window=0.5&hop=0.25 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n"
                          b"Expect: 100-continue\r\nContent-Type: audio/pcm\r\nContent-Length: 32000\r\n\r\n"
                          + b"\x01\x02" * 16000,
        "framing_refused": b"\x02POST /v1/score HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n"
                           b"Content-Length: 5\r\n\r\n0\r\n\r\nGET /api/health HTTP/1.1\r\nHost: x\r\n\r\n",
        "unauthorized_unread": b"\x00POST /v1/embed HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcdOPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
        "cut_body": b"\x09POST /v1/score HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\nContent-Length: 100\r\n\r\n{\"a\":[1",
    }
    for name, data in streams.items():
        write("http_stream_fuzz", name, data)


if __name__ == "__main__":
    sys.exit(main())
