#!/usr/bin/env python3
"""Writes the sample WAV files that the build's demo target converts.

    make_examples.py [FOLDER]

FOLDER defaults to the folder of this script, where the files are kept in
the repository; run it after changing anything here, and commit the files
with it. All are 8-bit unsigned mono at 22,050 Hz, the form a MEL file
declares:

- tone.wav: one second of a 441 Hz tone, in the canonical 44-byte layout.
- stream.wav: a quarter of a second of an 882 Hz tone, as a recorder that
  streams writes it: it can't go back to fill in the sizes, so the RIFF and
  data sizes read 0xFFFFFFFF.
- tagged.wav: a fifth of a second of a 630 Hz tone, with a LIST chunk that
  gives its title between the format chunk and the samples, where encoders
  commonly put theirs: the samples start at offset 84, not 44.

The bytes depend on nothing but this script: the tones repeat every few
samples, and each level is rounded far from a tie, so another libm gives the
same files.
"""

import math
import os
import struct
import sys

RATE = 22050
LEVEL_MID = 128  # silence in 8-bit unsigned samples
AMPLITUDE = 96


def tone(frequency, seconds):
    """8-bit unsigned samples of a sine of `frequency` Hz, whose period must
    be a whole number of samples."""
    period = RATE // frequency
    assert period * frequency == RATE, "the period must be whole samples"
    cycle = []
    for k in range(period):
        level = LEVEL_MID + AMPLITUDE * math.sin(2 * math.pi * k / period)
        # A level this close to .5 could round either way with another libm.
        assert abs(level - math.floor(level) - 0.5) > 1e-6, level
        cycle.append(round(level))
    count = int(RATE * seconds)
    return bytes(cycle[k % period] for k in range(count))


def chunk(tag, body):
    """A RIFF chunk: tag, size, body, and the pad byte an odd size takes."""
    return tag + struct.pack("<I", len(body)) + body + (b"\0" if len(body) % 2 else b"")


def fmt_chunk():
    channels, bits = 1, 8
    block_align = channels * bits // 8
    return chunk(b"fmt ", struct.pack("<HHIIHH", 1, channels, RATE, RATE * block_align, block_align, bits))


def riff(riff_size, chunks):
    return b"RIFF" + struct.pack("<I", riff_size) + b"WAVE" + chunks


def canonical(samples, before_data=b""):
    """The canonical layout: RIFF header, 16-byte format chunk, data chunk,
    so that the samples start at offset 44; unless chunks `before_data` go
    between the last two."""
    chunks = fmt_chunk() + before_data + chunk(b"data", samples)
    return riff(4 + len(chunks), chunks)


def streamed(samples):
    """As a recorder writes that never seeks back: both sizes unknown."""
    unknown = 0xFFFFFFFF
    return riff(unknown, fmt_chunk() + b"data" + struct.pack("<I", unknown) + samples)


def info_list(title):
    return chunk(b"LIST", b"INFO" + chunk(b"INAM", title.encode("ascii") + b"\0"))


EXAMPLES = {
    "tone.wav": lambda: canonical(tone(441, 1.0)),
    "stream.wav": lambda: streamed(tone(882, 0.25)),
    "tagged.wav": lambda: canonical(tone(630, 0.2), before_data=info_list("A tone with a title")),
}


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for name, make in EXAMPLES.items():
        content = make()
        with open(os.path.join(folder, name), "wb") as f:
            f.write(content)


if __name__ == "__main__":
    main()
