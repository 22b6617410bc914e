#!/usr/bin/env python3
"""End-to-end tests of WAV files laid out as real writers lay them out: which
bytes become the MEL file, and which WAV files -R deletes. See e2e.py for how
to run them."""

import os
import shutil
import struct
import subprocess
import unittest

import e2e
from e2e import KorvenTest, samples


def chunk(cid, body):
    """A chunk: id, little-endian size, body, and a pad byte after an odd body."""
    return cid + struct.pack("<I", len(body)) + body + (b"\0" if len(body) % 2 else b"")


def chunk_header(cid, size):
    return cid + struct.pack("<I", size)


def riff(chunks, form=b"RIFF"):
    return form + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks


def riff_header(size, form=b"RIFF"):
    return form + struct.pack("<I", size) + b"WAVE"


def ds64(riff_size, data_size):
    """RF64's size chunk: the 64-bit RIFF and data sizes, a sample count, an empty table."""
    return chunk(b"ds64", struct.pack("<QQQI", riff_size, data_size, data_size // 4, 0))


def rf64(before, data, after, form=b"RF64"):
    """An RF64/BW64 file as writers lay it out: the 32-bit sizes say
    0xFFFFFFFF, the ds64 chunk first gives the real ones."""
    rest = before + chunk_header(b"data", 0xFFFFFFFF) + data + (b"\0" if len(data) % 2 else b"") + after
    return riff_header(0xFFFFFFFF, form) + ds64(4 + 36 + len(rest), len(data)) + rest


FMT = chunk(b"fmt ", struct.pack("<HHIIHH", 1, 2, 48000, 192000, 4, 16))
# WAVE_FORMAT_EXTENSIBLE: 24-bit stereo, as sox and most recorders write it.
FMT_EXTENSIBLE = chunk(b"fmt ", struct.pack("<HHIIHHHHI", 0xFFFE, 2, 48000, 288000, 6, 24, 22, 24, 3) +
                       bytes.fromhex("0100000000001000800000aa00389b71"))
BEXT = chunk(b"bext", bytes(602))  # a field recorder's, description empty
LIST_INFO = chunk(b"LIST", b"INFOISFT" + struct.pack("<I", 14) + b"Lavf58.76.100\0")
AXML = chunk(b"axml", b"<ebuCoreMain/>")  # what BW64 writers put after the samples
CHNA = chunk(b"chna", struct.pack("<HH", 1, 1) + struct.pack("<H4s12s", 1, b"ATU_", b"AT_00031001_01") + bytes(2))
IXML = chunk(b"iXML", b"<BWFXML><SCENE>3</SCENE><TAKE>1</TAKE></BWFXML>")


class LayoutTest(KorvenTest):
    def test_the_samples_of_the_data_chunk_wherever_it_stands(self):
        s = samples(3001, seed=3)
        cases = [  # name, file, sample bytes copied, kept by -R (bytes left behind)
            ("bwf.wav", riff(BEXT + FMT + chunk(b"data", s)), s, False),
            ("list.wav", riff(FMT + LIST_INFO + chunk(b"data", s)), s, False),
            ("extensible.wav", riff(FMT_EXTENSIBLE + chunk(b"fact", struct.pack("<I", 500)) + chunk(b"data", s)),
             s, False),
            ("list_after.wav", riff(FMT + chunk(b"data", s) + LIST_INFO), s, False),
            ("odd_before.wav", riff(chunk(b"odd ", b"xyz") + FMT + chunk(b"data", s)), s, False),
            ("junk_first.wav", riff(chunk(b"JUNK", bytes(28)) + FMT + chunk(b"data", s)), s, False),
            ("rf64.wav", riff(chunk(b"ds64", bytes(28)) + FMT, b"RF64") + chunk_header(b"data", 0xFFFFFFFF) + s,
             s, False),
            # A recorder that died before it wrote the real size: the samples
            # are there, but the chunk says 0.
            ("died.wav", riff(FMT) + chunk_header(b"data", 0) + s, b"", True),
            ("stray.wav", riff(FMT + chunk(b"data", s[:100])) + b"stray bytes", s[:100], True),
            # What follows the data is another recording: its samples are in
            # no MEL file.
            ("joined.wav", riff(FMT + chunk(b"data", s[:1000])) + riff(FMT + chunk(b"data", s[1000:])), s[:1000],
             True),
            ("second_data.wav", riff(FMT + chunk(b"data", s[:1001]) + chunk(b"data", s[1001:])), s[:1001], True),
            # Two recordings joined, the first from a recorder that never
            # learnt its RIFF size (all ones, or 0): nothing but the id of
            # what follows tells that another recording begins there. The
            # second data chunk is 256 bytes: a size whose low byte is 0.
            ("joined_streamed.wav", riff_header(0xFFFFFFFF) + FMT + chunk(b"data", s[:1000]) +
             riff(FMT + chunk(b"data", s[1000:1256])), s[:1000], True),
            ("joined_unsized.wav", riff_header(0) + FMT + chunk(b"data", s[:1000]) +
             riff(FMT + chunk(b"data", s[1000:1256])), s[:1000], True),
            ("second_data_256.wav", riff(FMT + chunk(b"data", s[:1000]) + chunk(b"data", s[1000:1256])), s[:1000],
             True),
            # A RIFF size that ends before the file: what lies past it isn't
            # part of this recording, whatever it looks like.
            ("riff_ends_early.wav", riff(FMT + chunk(b"data", s)) + LIST_INFO, s, True),
            # The real size in ds64: the chunks after the data aren't samples.
            ("rf64_axml.wav", rf64(FMT, s, AXML), s, False),
            ("bw64_chna.wav", rf64(FMT, s[:2999], CHNA + AXML + LIST_INFO, b"BW64"), s[:2999], False),
            # Without ds64, 0xFFFFFFFF still copies to the end.
            ("rf64_no_ds64.wav", riff_header(0xFFFFFFFF, b"RF64") + FMT + chunk_header(b"data", 0xFFFFFFFF) + s +
             LIST_INFO, s + LIST_INFO, False),
            # The pad byte of odd samples ends the file: nothing is left
            # behind, whatever the RIFF size says. 12 bytes more are.
            ("pad_ends_riff_too_big.wav", riff_header(4 + len(FMT) + 8 + 3002 + 100) + FMT + chunk(b"data", s), s,
             False),
            ("pad_ends_riff_too_small.wav", riff_header(4 + len(FMT) + 8 + 3002 - 2) + FMT + chunk(b"data", s), s,
             False),
            ("pad_then_12.wav", riff(FMT + chunk(b"data", s) + b"stray bytes!"), s, True),
            # 65,535 chunks before the data chunk: the walk's last.
            ("many_chunks.wav", riff(chunk(b"JUNK", b"") * 65534 + FMT + chunk(b"data", s)), s, False),
            # After the data, a chunk whose id is printable ASCII from ' ' to
            # '~' is the recording's; a byte outside them anywhere, none.
            ("id_space_tilde.wav", riff(FMT + chunk(b"data", s) + chunk(b"~ a~", b"ab")), s, False),
        ] + [("id_%02x_at_%d.wav" % (byte, place),
              riff(FMT + chunk(b"data", s) + chunk(b"note"[:place] + bytes([byte]) + b"note"[place + 1:], b"ab")),
              s, True) for place in range(4) for byte in (0x1F, 0x7F)]
        for name, content, _, _ in cases:
            self.write(name, content)
        out, status = self.run_korven("*.wav", "-R")
        expected, left = [], []
        for name, content, copied, kept in sorted(cases):
            mel = name[:-4] + ".mel"
            expected += self.converted_lines(name, mel, len(copied))
            if kept:
                expected.append("Keeping %s: it holds bytes that were not converted" % name)
                left.append(name)
        self.assertEqual(out, self.lines(*expected))
        self.assertEqual(status, 0)
        for name, content, copied, kept in cases:
            with self.subTest(name=name):
                self.assert_mel(name[:-4] + ".mel", copied)
                if kept:
                    self.assertEqual(self.read(name), content)
        self.assertEqual(self.files(), sorted(left + [n[:-4] + ".mel" for n, _, _, _ in cases]))

    def test_a_3_gib_data_chunk_is_copied_and_the_chunk_after_it_is_not(self):
        # A sparse WAV: the samples are a hole but for a few bytes at either
        # end; the MEL file holds all 3 GiB of them.
        size = 0xC0000000
        need = 24 + size + (256 << 20)
        free = shutil.disk_usage(self.dir).free
        if free < need:
            self.skipTest("needs %d MiB free for the MEL file, %d MiB are" % (need >> 20, free >> 20))
        head = riff_header(4 + len(FMT) + 8 + size + len(IXML)) + FMT + chunk_header(b"data", size)
        first, last = samples(1000, seed=5), samples(1000, seed=6)
        with open(self.path("big.wav"), "wb") as f:
            f.write(head + first)
            f.seek(len(head) + size - len(last))
            f.write(last + IXML)
        out, status = self.run_korven("*.wav", "-R", timeout=900)
        self.assertEqual(out, self.lines(*self.converted_lines("big.wav", "big.mel", size)))
        self.assertEqual(status, 0)
        self.assertEqual(self.files(), ["big.mel"])
        self.assertEqual(os.path.getsize(self.path("big.mel")), 24 + size)
        with open(self.path("big.mel"), "rb") as f:
            self.assertEqual(f.read(24 + len(first)), e2e.MEL_HEADER + first)
            f.seek(24 + size - len(last))
            self.assertEqual(f.read(), last)
        os.remove(self.path("big.mel"))

    def test_a_riff_file_without_data_keeps_its_wav_and_writes_no_mel(self):
        cases = [
            ("no_data.wav", riff(FMT + LIST_INFO)),
            ("huge_chunk.wav", riff(FMT + chunk_header(b"JUNK", 0xFFFFFFFF) + chunk(b"data", b"abcd"))),
            ("just_wave.wav", riff(b"")),
        ]
        for name, content in cases:
            self.write(name, content)
        self.write("no_data.mel", b"old mel")
        self.write("good.wav", riff(FMT + chunk(b"data", b"good")))
        out, status = self.run_korven("*.wav", "-R")
        self.assertEqual(out, self.lines(
            *self.converted_lines("good.wav", "good.mel", 4),
            "Converting huge_chunk.wav ..to.. huge_chunk.mel", "mel huge_chunk.wav has no data chunk",
            "Converting just_wave.wav ..to.. just_wave.mel", "mel just_wave.wav has no data chunk",
            "Converting no_data.wav ..to.. no_data.mel", "mel no_data.wav has no data chunk"))
        self.assertEqual(status, 0)
        self.assertEqual(self.files(), ["good.mel", "huge_chunk.wav", "just_wave.wav", "no_data.mel", "no_data.wav"])
        self.assertEqual(self.read("no_data.mel"), b"old mel")
        for name, content in cases:
            self.assertEqual(self.read(name), content)

    def test_files_that_are_not_riff_keep_the_canonical_offsets_and_their_bytes(self):
        # Whatever the first 12 bytes, when they aren't RIFF/WAVE: the size at
        # offset 40, the samples from 44. What the first 44 bytes held is not
        # known to be a header, so -R keeps such a file, unless it is empty.
        head = b"FORM" + bytes(36)
        self.write("exact.wav", head + struct.pack("<I", 5) + b"12345")
        self.write("longer.wav", head + struct.pack("<I", 2) + b"12345")
        self.write("notes.wav", b"a note, not a recording")
        self.write("empty.wav", b"")
        out, status = self.run_korven("*.wav", "-R")
        self.assertEqual(out, self.lines(
            *self.converted_lines("empty.wav", "empty.mel", 0),
            *self.converted_lines("exact.wav", "exact.mel", 5),
            "Keeping exact.wav: it holds bytes that were not converted",
            *self.converted_lines("longer.wav", "longer.mel", 2),
            "Keeping longer.wav: it holds bytes that were not converted",
            *self.converted_lines("notes.wav", "notes.mel", 0),
            "Keeping notes.wav: it holds bytes that were not converted"))
        self.assert_mel("exact.mel", b"12345")
        self.assert_mel("longer.mel", b"12")
        self.assert_mel("notes.mel", b"")
        self.assert_mel("empty.mel", b"")
        self.assertEqual(self.files(), ["empty.mel", "exact.mel", "exact.wav", "longer.mel", "longer.wav",
                                        "notes.mel", "notes.wav"])
        self.assertEqual(self.read("notes.wav"), b"a note, not a recording")

    def test_without_r_nothing_is_kept_or_said(self):
        self.write("stray.wav", riff(FMT + chunk(b"data", b"ab")) + b"stray")
        out, status = self.run_korven("stray.wav")
        self.assertEqual(out, self.lines(*self.converted_lines("stray.wav", "stray.mel", 2)))
        self.assert_mel("stray.mel", b"ab")


@unittest.skipUnless(shutil.which("sox"), "sox is not installed")
class SoxTest(KorvenTest):
    """Files that sox writes, against the samples sox itself reads out of them."""

    def test_files_sox_writes_are_converted_whole_and_deleted(self):
        cases = [("stereo24.wav", ["-b", "24", "-c", "2"]), ("six16.wav", ["-b", "16", "-c", "6"]),
                 ("mono8.wav", ["-b", "8", "-c", "1"])]
        raw = {}
        for name, options in cases:
            subprocess.run(["sox", "-q", "-D", "-n"] + options + ["-r", "48000", self.path(name), "synth", "0.05",
                                                                 "sine", "440"], check=True)
            subprocess.run(["sox", "-q", "-D", self.path(name), "-t", "raw", self.path(name + ".raw")], check=True)
            with open(self.path(name + ".raw"), "rb") as f:
                raw[name] = f.read()
            os.remove(self.path(name + ".raw"))
        out, status = self.run_korven("*.wav", "-R")
        expected = []
        for name, _ in sorted(cases):
            expected += self.converted_lines(name, name[:-4] + ".mel", len(raw[name]))
        self.assertEqual(out, self.lines(*expected))
        self.assertEqual(status, 0)
        for name, _ in cases:
            self.assert_mel(name[:-4] + ".mel", raw[name])
        self.assertEqual(self.files(), sorted(n[:-4] + ".mel" for n, _ in cases))


if __name__ == "__main__":
    e2e.main()
