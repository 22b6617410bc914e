#!/usr/bin/env python3
"""Prints the result table (markdown) from results.jsonl, in draw order.
Usage: table.py RESULTS_JSONL [CLASSIFICATION_JSON]"""
import json
import sys

rows = [json.loads(l) for l in open(sys.argv[1])]
rows.sort(key=lambda r: r["draw"])
cls = json.load(open(sys.argv[2])) if len(sys.argv) > 2 else {}


def esc(s):
    return s.replace("|", "\\|").replace("\n", "\\n")


print("| draw | id | file:line:col | op | change | result | first failing test / class |")
print("|---|---|---|---|---|---|---|")
for r in rows:
    orig = r["orig"] if len(r["orig"]) < 60 else r["orig"][:57] + "..."
    what = r.get("first_failed", "")
    if r["status"] == "survived":
        what = cls.get(str(r["id"]), "")
    print("| %d | %d | %s:%d:%d | %s | `%s` -> `%s` | %s | %s |" % (
        r["draw"], r["id"], r["file"], r["line"], r["col"], r["op"], esc(orig), esc(r["repl"]),
        r["status"], esc(what)))
built = [r for r in rows if r["status"] != "did not build"]
caught = [r for r in built if r["status"] == "caught"]
surv = [r for r in built if r["status"] == "survived"]
other = [r for r in built if r["status"] not in ("caught", "survived")]
eq = [r for r in surv if cls.get(str(r["id"]), "").startswith("equivalent")]
print()
print("drawn %d, did not build %d, built %d, caught %d, survived %d, other %d" % (
    len(rows), len(rows) - len(built), len(built), len(caught), len(surv), len(other)))
if built:
    print("caught/all built: %d/%d = %.1f%%" % (len(caught), len(built), 100.0 * len(caught) / len(built)))
    if cls:
        n = len(built) - len(eq)
        print("caught/(all - equivalent): %d/%d = %.1f%%" % (len(caught), n, 100.0 * len(caught) / n))
