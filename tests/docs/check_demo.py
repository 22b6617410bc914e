#!/usr/bin/env python3
"""Checks that the README's build-and-run command does what the README says,
and that its build-and-test command is the one CI runs.

    check_demo.py --readme README.md --source DIR --build DIR --cmake CMAKE

It runs the README's command on the build folder DIR (all but its first
step, the configure step that made DIR), and checks that korven's lines in
its output are the README's, byte for byte and nothing besides, that the
MEL files the README names are there and hold the MEL header and the
samples of their WAV files, and that the sample WAV files in the repository
are exactly what examples/make_examples.py writes.
"""

import argparse
import os
import re
import shlex
import struct
import subprocess
import sys
import tempfile
import unittest

README = SOURCE = BUILD = CMAKE = None

MEL_HEADER = bytes.fromhex("000000002256000000000000000000000100000000000000")
COMMAND = "cmake -S . -B build && cmake --build build --target demo"
TEST_COMMAND = ("cmake -S . -B build -DKORVEN_WERROR=ON -DBUILD_TESTING=ON && cmake --build build -j8 && "
                "{ ctest --test-dir build -j8 --output-on-failure; python3 tests/skipped.py build $?; }")


def section(text, title):
    """The text of the section or subsection `title`, up to the next heading."""
    match = re.search(r"^##+ %s\n(.*?)(?=^##+ |\Z)" % re.escape(title), text, re.M | re.S)
    return match.group(1) if match else ""


def indented_blocks(text):
    """The indented blocks of a README section, each as a list of lines."""
    blocks, block = [], []
    for line in text.split("\n"):
        if line.startswith("    "):
            block.append(line[4:])
        elif block and line.strip() == "":
            continue
        elif block:
            blocks.append(block)
            block = []
    return blocks + ([block] if block else [])


def wav_samples(wav):
    """The bytes of the data chunk, found by walking the RIFF chunks; a
    size of 0xFFFFFFFF (a streaming recorder's) runs to the end."""
    offset = 12
    while offset + 8 <= len(wav):
        tag, size = wav[offset:offset + 4], struct.unpack("<I", wav[offset + 4:offset + 8])[0]
        if tag == b"data":
            return wav[offset + 8:] if size == 0xFFFFFFFF else wav[offset + 8:offset + 8 + size]
        offset += 8 + size + size % 2
    raise AssertionError("no data chunk")


def is_build_line(line):
    # The README tells the build's own lines by this: make's "[ 50%]" and
    # ninja's "[3/4]".
    return line.startswith("[")


class DemoTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(README, encoding="utf-8") as f:
            cls.text = section(f.read(), "Build and run")
        cls.blocks = blocks = indented_blocks(cls.text)
        cls.demo = os.path.join(BUILD, "demo")
        cls.proc = None
        if len(blocks) >= 2 and blocks[0] == [COMMAND]:
            # The configure step made BUILD already; run the rest on it. A
            # make that runs this test must not hand its jobs down.
            env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
            for step in COMMAND.split(" && ")[1:]:
                args = [BUILD if a == "build" else a for a in shlex.split(step)]
                cls.proc = subprocess.run([CMAKE] + args[1:], stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, env=env, timeout=300)

    def setUp(self):
        self.assertGreaterEqual(len(self.blocks), 2, "Build and run needs the command, then its output")
        self.assertEqual(self.blocks[0], [COMMAND], "the build-and-run command is not the one this test runs")
        self.assertIsNotNone(self.proc)

    def korven_lines(self):
        """The README's lines as korven prints them."""
        return self.blocks[1]

    def test_command_succeeds_quietly(self):
        self.assertEqual(self.proc.stderr, b"")
        self.assertEqual(self.proc.returncode, 0, self.proc.stdout.decode(errors="replace"))

    def test_output_is_the_readme_s(self):
        out = self.proc.stdout.decode("utf-8").split("\n")
        ours = [line for line in out if line and not is_build_line(line)]
        self.assertEqual(ours, self.korven_lines(), "korven's lines differ from the README's")
        # Byte for byte and in one piece, as a newcomer compares them.
        block = "\n".join(self.korven_lines()) + "\n"
        self.assertIn("\n" + block, "\n" + self.proc.stdout.decode("utf-8"))

    def test_mel_files_hold_header_and_samples(self):
        # The paragraph after the output names the MEL files.
        after = self.text.split("".join("\n    " + line for line in self.korven_lines()), 1)[1]
        named = re.findall(r"`([^`/]+\.mel)`", after.strip().split("\n\n")[0])
        converted = [re.fullmatch(r"(\S+) \.\.converted to\.\. (\S+) Date lenght: (\d+)", line)
                     for line in self.korven_lines() if "..converted to.." in line]
        self.assertEqual(sorted(m.group(2) for m in converted), sorted(named))
        self.assertEqual(sorted(os.listdir(self.demo)), sorted(named + [m.group(1) for m in converted]))
        for m in converted:
            wav_name, mel_name, count = m.group(1), m.group(2), int(m.group(3))
            with open(os.path.join(self.demo, wav_name), "rb") as f:
                samples = wav_samples(f.read())
            with open(os.path.join(self.demo, mel_name), "rb") as f:
                self.assertEqual(f.read(), MEL_HEADER + samples, mel_name)
            self.assertEqual(count, len(samples), wav_name)

    def test_install_works_after_the_first_run(self):
        # What the README's Installing says cmake --install puts where.
        with tempfile.TemporaryDirectory(prefix="korven-install-") as prefix:
            proc = subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
            self.assertEqual(proc.returncode, 0, proc.stdout.decode(errors="replace"))
            installed = sorted(os.path.relpath(os.path.join(d, n), prefix)
                               for d, _, names in os.walk(prefix) for n in names)
            self.assertEqual(installed, ["bin/korven", "share/doc/korven/LICENSE", "share/doc/korven/README.md",
                                         "share/doc/korven/changelog.gz", "share/doc/korven/copyright",
                                         "share/lintian/overrides/korven", "share/man/man1/korven.1.gz"])

    def test_the_build_and_test_command_is_the_one_ci_runs(self):
        with open(README, encoding="utf-8") as f:
            blocks = indented_blocks(section(f.read(), "Build and test"))
        self.assertEqual(blocks[:1], [[TEST_COMMAND]], "the build-and-test command is not the one CI runs")
        with open(os.path.join(SOURCE, ".ci", "run"), encoding="utf-8") as f:
            self.assertIn("\n" + TEST_COMMAND + "\n", f.read())

    def test_examples_are_what_the_script_writes(self):
        examples = os.path.join(SOURCE, "examples")
        with tempfile.TemporaryDirectory(prefix="korven-examples-") as fresh:
            subprocess.run([sys.executable, os.path.join(examples, "make_examples.py"), fresh], check=True)
            names = sorted(os.listdir(fresh))
            self.assertEqual(names, sorted(n for n in os.listdir(examples) if n.endswith(".wav")))
            self.assertEqual(names, sorted(n for n in os.listdir(self.demo) if n.endswith(".wav")),
                             "the demo target must copy every example")
            for name in names:
                with open(os.path.join(fresh, name), "rb") as a, open(os.path.join(examples, name), "rb") as b:
                    self.assertEqual(a.read(), b.read(), name + " is not what make_examples.py writes")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for option in ("--readme", "--source", "--build", "--cmake"):
        parser.add_argument(option, required=True)
    args, rest = parser.parse_known_args()
    README, SOURCE, BUILD, CMAKE = args.readme, args.source, args.build, args.cmake
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
