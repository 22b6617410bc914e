#!/usr/bin/env python3
"""Checks that the README and the man page tell the same story.

    check_docs.py --readme README.md --man build/korven.1 --version 1.0.0

Both must list the same failure and skip lines, the same examples and exit
statuses, the same MEL header, and the man page must carry the version and
render without warnings where groff is installed.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import unittest

README = MAN = VERSION = None


def man_text(roff):
    """The roff source as plain words: no requests, font escapes or \\-."""
    lines = []
    for line in roff.splitlines():
        if line.startswith(".") or line.startswith("'"):
            line = re.sub(r"^\.\w+\s?", "", line)
            line = line.replace('"', "")
        lines.append(line)
    text = "\n".join(lines)
    text = re.sub(r"\\f[BIRP]", "", text)
    return text.replace("\\-", "-").replace("\\e", "\\")


class DocsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(README, encoding="utf-8") as f:
            cls.readme = f.read()
        with open(MAN, encoding="utf-8") as f:
            cls.roff = f.read()
        cls.man = man_text(cls.roff)

    def readme_messages(self):
        """The constant part of each message in the README's table."""
        rows = re.findall(r"^\| `((?:mel|Skipping|Keeping) [^`]+)` \|", self.readme, re.M)
        self.assertGreaterEqual(len(rows), 8)
        # Names are examples, the first one and any in the middle of the
        # line (the other file that shares a MEL name): keep what the
        # program always prints.
        return [re.sub(r" \S+\.(?:wav|mel|txt)\b", "", re.sub(r"^(mel|Skipping|Keeping) \S+?(:?) ", r"\2 ", row),
                       flags=re.I).replace("a.mel ", "").strip()
                for row in rows]

    def test_both_list_the_same_messages(self):
        for message in self.readme_messages():
            self.assertTrue(message.lstrip(": ") in self.man, "the man page lacks " + message)
        self.assertEqual(len(re.findall(r"^\.B (mel|Skipping|Keeping) ", self.roff, re.M)),
                         len(self.readme_messages()))

    def test_both_give_the_same_examples(self):
        # The README's examples are the indented lines with a quoted pattern.
        examples = re.findall(r"^    (korven .*'.+?)(?:\s+#.*)?$", self.readme, re.M)
        self.assertGreaterEqual(len(examples), 4)
        for example in (e.strip() for e in examples):
            self.assertTrue(example in self.man, "the man page lacks the example " + example)

    def test_both_give_the_same_header_and_exit_statuses(self):
        for text in (self.readme, self.man):
            self.assertIn("22050 (0x5622)", text)
            self.assertIn("No files matching", text)
            self.assertIn("0x80000000", text)

    def test_the_power_cut_figures_are_those_of_its_table(self):
        # One source: the sums of the power-cut README's table of a run.
        with open(os.path.join(os.path.dirname(README), "tests", "powercut", "README.md"), encoding="utf-8") as f:
            rows = [line.split("|")[1:-1] for line in f if re.match(r"^\| [\w-]+ \| [^|]+ \| [\d,]+ \|", line)]
        self.assertGreater(len(rows), 0, "no table in tests/powercut/README.md")
        number = lambda cell: int(cell.strip().replace(",", ""))  # noqa: E731
        ours = [r for r in rows if r[1].strip() != "the stand-in"]
        stand_in = [r for r in rows if r[1].strip() == "the stand-in"]
        testing = " ".join(self.readme.split("\n## Testing\n", 1)[1].split())
        self.assertIn("it checked {:,} crash images of korven's runs".format(sum(number(r[2]) for r in ours)),
                      testing)
        self.assertEqual(sum(number(r[3]) + number(r[4]) for r in ours), 0, "korven lost something")
        self.assertIn("lost recordings in {:,} of its {:,}.".format(
            sum(number(r[3]) for r in stand_in), sum(number(r[2]) for r in stand_in)), testing)

    def test_man_page_carries_the_version(self):
        self.assertTrue(re.search(r'^\.TH KORVEN 1 "[^"]*" "korven %s"' % re.escape(VERSION), self.roff, re.M),
                        "the man page's .TH line must carry version " + VERSION)

    def test_man_page_renders_without_warnings(self):
        if not shutil.which("groff"):
            self.skipTest("groff is not installed")
        proc = subprocess.run("tbl | groff -man -Tutf8 -ww -z", shell=True, input=self.roff.encode(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(proc.stderr, b"")
        self.assertEqual(proc.returncode, 0)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--readme", required=True)
    parser.add_argument("--man", required=True)
    parser.add_argument("--version", required=True)
    args, rest = parser.parse_known_args()
    README, MAN, VERSION = args.readme, args.man, args.version
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
