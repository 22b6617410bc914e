#!/usr/bin/env python3
"""A deliberately unsafe stand-in for `korven '*.wav' -R`, for the power-cut
test to catch: it converts each WAV file of the current folder (canonical
44-byte header) under a temporary name, renames it over its MEL name and
deletes the WAV file, and never flushes a MEL file.

    unsafe_convert.py [--flush-folder]

With --flush-folder it flushes the folder at the end, as a program that
wants its deletions to stick might: that makes the deletions durable while
the MEL files' data may still be in the cache, on every file system, where
without it that depends on the kernel's writeback timers.
"""

import os
import sys

MEL_HEADER = bytes.fromhex("000000002256000000000000000000000100000000000000")


def main(argv):
    flush_folder = "--flush-folder" in argv
    names = sorted(n for n in os.listdir(".") if n.lower().endswith(".wav"))
    for number, name in enumerate(names):
        with open(name, "rb") as f:
            wav = f.read()
        size = int.from_bytes(wav[40:44], "little")
        mel = os.path.splitext(name)[0] + ".mel"
        temp = ".korven-%d-%d.tmp" % (os.getpid(), number)
        with open(temp, "wb") as f:
            f.write(MEL_HEADER + wav[44:44 + size])
        os.rename(temp, mel)
        os.unlink(name)
        print("%s ..converted to.. %s Date lenght: %d" % (name, mel, size))
    if flush_folder:
        folder = os.open(".", os.O_RDONLY | os.O_DIRECTORY)
        os.fsync(folder)
        os.close(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
