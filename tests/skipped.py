#!/usr/bin/env python3
"""Prints why each test that ctest just ran was skipped, whole or in part,
and exits with the status given, ctest's: ctest itself shows a skipped test
as "***Skipped" and keeps the reason in its log.

    ctest --test-dir build ...; python3 tests/skipped.py build $?

A whole test is skipped when it can't run here at all (the power-cut test
as an ordinary user); a module of end-to-end tests passes with some of its
cases skipped (those that need root, or Windows). Each reason is printed
once for each test, with the cases it covers; the cases of the other
platform (Windows only, POSIX only) are counted.
"""

import ast
import os
import re
import sys

# unittest's line of a skipped case: "test_x (module.Class.test_x) ... skipped 'why'".
CASE = re.compile(r"^(test\w*) \([^)]*\)(?: \[[^]]*\])?(?: \(\w+=.*\))? \.\.\. skipped (['\"])(.*)\2$")


def tests_in(log):
    """(name, output, skipped whole) for each test in ctest's log."""
    found = []
    for block in re.split(r"\n(?=\d+/\d+ Testing: )", log):
        name = re.search(r"^\d+/\d+ Test: (.+)$", block, re.M)
        output = re.search(r"^Output:\n-+\n(.*?)<end of output>", block, re.M | re.S)
        if name and output:
            # The log says "Test Passed." of a skipped test too: the
            # test's own words tell (the power-cut test's, GoogleTest's).
            found.append((name.group(1), output.group(1),
                          re.search(r"^(SKIPPED: |\[  SKIPPED \])", output.group(1), re.M) is not None))
    return found


def whole_reason(output):
    """Why a test skipped whole: its "SKIPPED: " line, or GoogleTest's
    message after "Skipped", or its last line."""
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    for line in lines:
        if line.startswith("SKIPPED: "):
            return line[len("SKIPPED: "):]
    for i, line in enumerate(lines):
        if line.endswith(": Skipped") and i + 1 < len(lines):
            return lines[i + 1]
    return lines[-1] if lines else "no reason given"


def main(argv):
    if len(argv) != 3:
        print("usage: skipped.py BUILD_DIR STATUS", file=sys.stderr)
        return 2
    build, status = argv[1], int(argv[2])
    try:
        with open(os.path.join(build, "Testing", "Temporary", "LastTest.log"), errors="replace") as f:
            log = f.read()
    except OSError:
        return status
    lines = []
    for name, output, skipped in sorted(tests_in(log)):
        if skipped:
            lines.append("  %s: %s" % (name, whole_reason(output)))
            continue
        by_reason, other_platform = {}, {}
        for line in output.splitlines():
            m = CASE.match(line.strip())
            if not m:
                continue
            try:  # unittest prints the reason as a Python string
                reason = " ".join(ast.literal_eval(m.group(2) + m.group(3) + m.group(2)).split())
            except (ValueError, SyntaxError):
                reason = m.group(3)
            # The other platform's cases, by the dozen on each: counted, not listed.
            platform = re.match(r"(Windows|POSIX) only: ", reason)
            if platform:
                other_platform.setdefault(platform.group(1), set()).add(m.group(1))
            else:
                by_reason.setdefault(reason, set()).add(m.group(1))
        for reason, cases in sorted(by_reason.items()):
            lines.append("  %s: %s (%s)" % (name, reason, ", ".join(sorted(cases))))
        for platform, cases in sorted(other_platform.items()):
            lines.append("  %s: %d %s for %s only" % (name, len(cases), "case" if len(cases) == 1 else "cases",
                                                     platform))
    if lines:
        print("\nSkipped here, and why:")
        print("\n".join(lines))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
