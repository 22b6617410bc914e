#!/usr/bin/env python3
"""Reads a dm-log-writes log and replays it onto a blank disk image.

The log device holds, in units of its sector size: one sector with the super
block (magic, version, entry count, sector size), then each entry as one
sector with its header (the data device's sector it was written to, its
length in sectors, its flags, the length of its inline data; a mark's name
follows the header in the same sector), followed, for a write, by the data
written. A discard has a length but no data. The kernel logs a write only
once a flush has made it stable (or it was a FUA write), in the order the
writes completed, so replaying the first N entries gives a disk as it could
be found after a power cut at that point.

    logwrites.py list LOG
    logwrites.py replay LOG IMAGE [--until N | --mark NAME]

`replay` writes the entries up to and including entry N (or the mark NAME)
onto IMAGE, which should start out as a blank (sparse, zero) file of the data
device's size.
"""

import argparse
import os
import struct
import sys

MAGIC = 0x6A736677736872
VERSION = 1

FLUSH = 1
FUA = 2
DISCARD = 4
MARK = 8
METADATA = 16

SUPER = struct.Struct("<QQQI")
ENTRY = struct.Struct("<QQQQ")


class LogError(Exception):
    pass


class Entry:
    __slots__ = ("index", "sector", "count", "flags", "data_offset", "mark")

    def __init__(self, index, sector, count, flags, data_offset, mark):
        self.index = index
        self.sector = sector          # where on the data device, in log sectors
        self.count = count            # how many log sectors
        self.flags = flags
        self.data_offset = data_offset  # where the data is in the log file
        self.mark = mark              # a mark's name, else None

    @property
    def has_data(self):
        return self.count > 0 and not (self.flags & MARK)

    def describe(self):
        names = [n for bit, n in ((FLUSH, "flush"), (FUA, "fua"), (DISCARD, "discard"),
                                  (MARK, "mark"), (METADATA, "meta")) if self.flags & bit]
        text = "%6d %-18s" % (self.index, ",".join(names) or "write")
        if self.mark is not None:
            return text + " " + self.mark
        return text + " sector %d +%d" % (self.sector, self.count)


def read_log(path):
    """Returns (sector size, list of Entry) of the log at `path`; raises LogError."""
    with open(path, "rb") as log:
        head = log.read(SUPER.size)
        if len(head) < SUPER.size:
            raise LogError("%s: too short for a super block" % path)
        magic, version, total, sector_size = SUPER.unpack(head)
        if magic != MAGIC or version != VERSION:
            raise LogError("%s: not a log-writes log (magic %#x, version %d)" % (path, magic, version))
        if sector_size < ENTRY.size or sector_size & (sector_size - 1):
            raise LogError("%s: odd sector size %d" % (path, sector_size))
        size = os.fstat(log.fileno()).st_size
        entries = []
        offset = sector_size
        for index in range(total):
            log.seek(offset)
            block = log.read(sector_size)
            if len(block) < sector_size:
                raise LogError("%s: entry %d of %d runs past the end" % (path, index, total))
            sector, count, flags, data_len = ENTRY.unpack_from(block)
            mark = None
            if flags & MARK:
                mark = block[ENTRY.size:ENTRY.size + data_len].decode("ascii", "replace")
                count = 0
            offset += sector_size
            data_offset = offset
            if not flags & (DISCARD | MARK):
                offset += count * sector_size
                if offset > size:
                    raise LogError("%s: data of entry %d runs past the end" % (path, index))
            entries.append(Entry(index, sector, count, flags, data_offset, mark))
    return sector_size, entries


def find_mark(entries, name):
    """Returns the index of the first mark called `name`, or None."""
    for entry in entries:
        if entry.mark == name:
            return entry.index
    return None


class Replayer:
    """Applies a log's entries, in order, onto an image file, from where it left off."""

    CHUNK = 1 << 20

    def __init__(self, log_path, image_path, sector_size, entries):
        self.log = open(log_path, "rb")
        self.image = os.open(image_path, os.O_WRONLY)
        self.sector_size = sector_size
        self.entries = entries
        self.next = 0  # the first entry not yet applied

    def close(self):
        self.log.close()
        os.close(self.image)

    def apply_through(self, last):
        """Applies every entry up to and including index `last`."""
        while self.next <= last:
            self._apply(self.entries[self.next])
            self.next += 1

    def _apply(self, entry):
        if entry.flags & MARK or entry.count == 0:
            return
        where = entry.sector * self.sector_size
        length = entry.count * self.sector_size
        if entry.flags & DISCARD:
            # A blank disk reads zeros where nothing was written; so does a discarded range here.
            zero = bytes(min(length, self.CHUNK))
            done = 0
            while done < length:
                n = min(len(zero), length - done)
                os.pwrite(self.image, zero[:n], where + done)
                done += n
            return
        self.log.seek(entry.data_offset)
        done = 0
        while done < length:
            data = self.log.read(min(self.CHUNK, length - done))
            if not data:
                raise LogError("log ends inside entry %d" % entry.index)
            os.pwrite(self.image, data, where + done)
            done += len(data)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    lister = sub.add_parser("list", help="print one line for each entry")
    lister.add_argument("log")
    replay = sub.add_parser("replay", help="write entries onto an image")
    replay.add_argument("log")
    replay.add_argument("image")
    stop = replay.add_mutually_exclusive_group()
    stop.add_argument("--until", type=int, help="the last entry to write")
    stop.add_argument("--mark", help="write up to this mark")
    args = parser.parse_args(argv)
    try:
        sector_size, entries = read_log(args.log)
        if args.command == "list":
            print("sector size %d, %d entries" % (sector_size, len(entries)))
            for entry in entries:
                print(entry.describe())
            return 0
        last = len(entries) - 1
        if args.until is not None:
            last = min(args.until, last)
        elif args.mark is not None:
            last = find_mark(entries, args.mark)
            if last is None:
                print("no mark %s in %s" % (args.mark, args.log), file=sys.stderr)
                return 1
        replayer = Replayer(args.log, args.image, sector_size, entries)
        replayer.apply_through(last)
        replayer.close()
        return 0
    except LogError as error:
        print(error, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
