#!/usr/bin/env python3
"""Applies the drawn faults one at a time, in the draw order of
candidates.json, to clean trees (one per lane), builds, and runs the suite
without the power-cut test, stopping at the first failure.

Usage: run.py CANDIDATES_JSON RESULTS_JSONL TARGET_BUILT DEADLINE_EPOCH LANE_TREE...
Each LANE_TREE is a clean tree of main with a configured build/ in it.
Results already in RESULTS_JSONL are kept and not run again.
"""
import json
import os
import re
import subprocess
import sys
import threading
import time

CTEST = ["ctest", "--test-dir", "build", "-j4", "-E", "powercut", "--stop-on-failure",
         "--timeout", "120", "--output-on-failure"]
LOGS = "logs"  # beside the results: the folder it is run in

build_lock = threading.Lock()
state_lock = threading.Lock()


def failed_tests(output):
    """The failed tests, (number, name), in the order ctest reported them."""
    names = []
    for mo in re.finditer(r"Test\s+#(\d+): (.+?) \.+\s*\*\*\*(\S+)", output):
        t = (int(mo.group(1)), mo.group(2))
        if t not in names:
            names.append(t)
    return names


# Failed on the clean tree under this load (clean-L2-run1.log): never a catch alone.
FLAKY = {"test_a_read_error_part_way_keeps_the_wav_and_the_old_mel"}


def failed_subtests(output):
    return sorted(set(re.findall(r"^(?:FAIL|ERROR): (\w+)", output, re.M)))


def only_flaky(output, failed):
    sub = failed_subtests(output)
    return [n for _, n in failed] == ["e2e_copy"] and sub and set(sub) <= FLAKY


def run_suite(tree, log, extra=()):
    with open(log, "w") as f:
        p = subprocess.run(CTEST + list(extra), cwd=tree, stdout=f, stderr=subprocess.STDOUT)
    out = open(log).read()
    return p.returncode, failed_tests(out), out


def main():
    cands_path, results_path, target, deadline = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    lanes = sys.argv[5:]
    os.makedirs(LOGS, exist_ok=True)
    data = json.load(open(cands_path))
    cands = data["candidates"]
    order = data["order"]
    done = {}
    if os.path.exists(results_path):
        for line in open(results_path):
            r = json.loads(line)
            done[r["id"]] = r
    st = {"next": 0, "in_flight": 0}

    def built_count():
        return sum(1 for r in done.values() if r["status"] != "did not build")

    def take():
        with state_lock:
            while st["next"] < len(order):
                if time.time() > deadline:
                    return None
                if built_count() + st["in_flight"] >= target:
                    return None
                draw = st["next"]
                cid = order[draw]
                st["next"] += 1
                if cid in done:
                    continue
                st["in_flight"] += 1
                return draw, cid
            return None

    def record(r):
        with state_lock:
            done[r["id"]] = r
            st["in_flight"] -= 1
            with open(results_path, "a") as f:
                f.write(json.dumps(r) + "\n")
            print(time.strftime("%H:%M:%S"), "draw %d id %d %s:%d %s %r->%r: %s %s" % (
                r["draw"], r["id"], r["file"], r["line"], r["op"], r["orig"], r["repl"], r["status"],
                r.get("first_failed", "")), flush=True)

    def lane(tree):
        while True:
            t = take()
            if t is None:
                # others may still fail to build and free a slot
                with state_lock:
                    busy = st["in_flight"]
                if busy == 0 or time.time() > deadline:
                    return
                time.sleep(5)
                continue
            draw, cid = t
            c = cands[cid]
            path = os.path.join(tree, c["file"])
            orig_text = open(path, encoding="utf-8").read()
            assert orig_text[c["start"]:c["end"]] == c["orig"], (cid, c)
            mutated = orig_text[:c["start"]] + c["repl"] + orig_text[c["end"]:]
            r = dict(c)
            r["draw"] = draw
            tag = "%04d-id%d" % (draw, cid)
            try:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(mutated)
                with build_lock:
                    with open(os.path.join(LOGS, tag + ".build.log"), "w") as f:
                        b = subprocess.run(["cmake", "--build", "build", "-j4"], cwd=tree,
                                           stdout=f, stderr=subprocess.STDOUT)
                if b.returncode != 0:
                    r["status"] = "did not build"
                    record(r)
                    continue
                t0 = time.time()
                rc, failed, out1 = run_suite(tree, os.path.join(LOGS, tag + ".ctest.log"))
                if rc != 0 and only_flaky(out1, failed):
                    r["note0"] = "first run failed only the flaky sub-test; run again"
                    rc, failed, out1 = run_suite(tree, os.path.join(LOGS, tag + ".flaky-again.log"))
                r["seconds"] = round(time.time() - t0)
                if rc == 0:
                    r["status"] = "survived"
                elif not failed:
                    r["status"] = "error"
                else:
                    # The first failure once more, alone, so that a catch is not a
                    # slow machine's accident.
                    first = failed[0]
                    rc2, failed2, out2 = run_suite(tree, os.path.join(LOGS, tag + ".confirm.log"),
                                                ["-I", "%d,%d" % (first[0], first[0])])
                    if rc2 != 0 and not only_flaky(out2, failed2):
                        r["status"] = "caught"
                        r["first_failed"] = first[1]
                        r["failed"] = failed
                        r["subtests"] = failed_subtests(out1)
                    else:
                        rc3, failed3, _ = run_suite(tree, os.path.join(LOGS, tag + ".again.log"))
                        if rc3 == 0:
                            r["status"] = "survived"
                            r["note"] = "first run failed %s, not reproduced" % failed
                        else:
                            r["status"] = "caught"
                            r["first_failed"] = failed3[0][1] if failed3 else "?"
                            r["failed"] = failed3
                            r["note"] = "first run failed %s, not alone; second run failed" % failed
            finally:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(orig_text)
            record(r)

    threads = [threading.Thread(target=lane, args=(t,)) for t in lanes]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("built", built_count(), "total", len(done))


if __name__ == "__main__":
    main()
