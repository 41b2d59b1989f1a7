#!/usr/bin/env python3
"""Runs one build directory's tests with CTest and writes what happened.

Every test runs once. A failed test labelled "timing" (its verdict depends
on elapsed time, and a loaded machine can miss a bound) runs again, up to
two more times; a pass then counts as passed and the test is named as
retried. No other test is ever run again.

Usage: run_ctest.py BUILD_DIR SUMMARY_JSON [ctest arguments...]
The summary holds the counts and the names of failed, skipped and retried
tests, and for each failed test how many runs it had ("runs"); the exit
status is 0 only when CTest ran every test it lists for these arguments and
none failed. A test that skips without printing why counts as failed: only
a missing capability of the machine may skip a test, and it says which.

The summary's "run32" tells how the 32-bit cases ran: the test cases that
started 32-bit programs natively ("native") or under the user-mode emulator
("emulated"), and those whose 32-bit part was skipped, with the reason
("skipped"). The tests note this in the file TAVRIX_RUN32_LOG names
(tests/support/test_support.h), which this script sets.
"""
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

RETRIES = 2


def cmake_regex_literal(text):
    # CTest's -R takes a CMake regular expression: escape its operators only.
    return "".join("\\" + c if c in "^$.[]()*+?|\\" else c for c in text)


def ctest(build, args, junit=None):
    cmd = ["ctest", "--test-dir", build, "--output-on-failure", "--no-tests=error"] + args
    if junit:
        cmd += ["--output-junit", junit]
    print("+ " + " ".join(cmd), flush=True)
    return subprocess.run(cmd).returncode


def listed_tests(build, args, label=None):
    # "-N" lists without running; keep the caller's filters (e.g. -L tsan).
    # None when CTest cannot list them.
    extra = ["-L", label] if label else []
    r = subprocess.run(["ctest", "--test-dir", build, "-N"] + extra + args, capture_output=True, text=True)
    if r.returncode != 0:
        return None
    return {m.group(1) for m in re.finditer(r"^\s*Test\s+#\d+:\s+(.+?)\s*$", r.stdout, re.M)}


def timing_tests(build, args):
    return listed_tests(build, args, "timing") or set()


def run32_account(build, args, log, passed, skipped, reasons):
    """How the 32-bit cases ran: the tests' notes, and the tests labelled
    "run32" (32-bit programs CTest runs itself, or stand-ins that skip)."""
    account = {"native": set(), "emulated": set(), "skipped": {}}
    if os.path.exists(log):
        for line in open(log, errors="replace"):
            parts = line.rstrip("\n").split("\t", 2)
            if len(parts) != 3:
                continue
            case, how, what = parts
            if how in ("native", "emulated"):
                account[how].add(case)
            elif how == "skipped":
                account["skipped"][case] = what
    mode_file = os.path.join(build, "run32-mode")
    mode = open(mode_file).read().strip() if os.path.exists(mode_file) else ""
    for name in listed_tests(build, args, "run32") or set():
        if name in skipped:
            account["skipped"][name] = reasons.get(name, "no reason printed")
        elif name in passed and mode in ("native", "emulated"):
            account[mode].add(name)
    return {"native": sorted(account["native"]), "emulated": sorted(account["emulated"]),
            "skipped": account["skipped"]}


def skip_reason(case):
    # GoogleTest prints "file:line: Skipped" and the reason on the next
    # line; a stand-in test for a whole program prints "skipped: reason".
    out = case.findtext("system-out") or ""
    m = re.search(r": Skipped\n(.+)", out) or re.search(r"^skipped: (.+)$", out, re.M)
    return m.group(1).strip() if m else "no reason printed"


def read_junit(path, reasons=None):
    passed, failed, skipped = [], [], []
    root = ET.parse(path).getroot()
    for case in root.iter("testcase"):
        name = case.get("name")
        status = case.get("status", "")
        if case.find("skipped") is not None or status in ("notrun", "disabled"):
            # CTest writes "notrun" both for a test that skipped itself and for
            # one whose program is missing; only the first is a skip.
            msg = (case.find("skipped").get("message", "") if case.find("skipped") is not None else "")
            if "Skipped" in msg or status == "disabled" or "skip" in msg.lower():
                skipped.append(name)
                if reasons is not None:
                    reasons[name] = skip_reason(case)
            else:
                failed.append(name)
        elif status == "run" and case.find("failure") is None:
            passed.append(name)
        else:
            failed.append(name)
    return passed, failed, skipped


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    build, summary_path, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    junit = os.path.join(os.path.abspath(build), "ctest-junit.xml")
    run32_log = os.path.join(os.path.abspath(build), "run32.log")
    for stale in (junit, run32_log):
        if os.path.exists(stale):
            os.remove(stale)
    os.environ["TAVRIX_RUN32_LOG"] = run32_log
    rc = ctest(build, args, junit)
    summary = {"ran": False, "passed": 0, "failed": [], "skipped": [], "retried": [], "runs": {}}
    if not os.path.exists(junit):
        print(f"run_ctest: CTest wrote no results (exit status {rc})", flush=True)
        json.dump(summary, open(summary_path, "w"))
        return 1
    reasons = {}
    passed, failed, skipped = read_junit(junit, reasons)
    summary["ran"] = bool(passed or failed or skipped)
    # Every test CTest lists for these arguments has a result: a run that
    # stopped part-way (or results lost) is no pass.
    listed = listed_tests(build, [a for a in args if not a.startswith("-j")])
    missing = sorted(listed - set(passed + failed + skipped)) if listed is not None else None
    if missing is None:
        print("run_ctest: CTest cannot list the tests", flush=True)
        summary["ran"] = False
    elif missing:
        print(f"run_ctest: {len(missing)} of {len(listed)} tests have no result: " + " ".join(missing[:20]),
              flush=True)
        summary["ran"] = False
    # A skip must say why.
    for name in [n for n in skipped if reasons.get(n) == "no reason printed"]:
        print(f"run_ctest: {name} skipped without saying why", flush=True)
        skipped.remove(name)
        failed.append(name)
    timing = timing_tests(build, [a for a in args if a != "--repeat"])
    still_failed = []
    for name in failed:
        if name not in timing:
            still_failed.append(name)
            summary["runs"][name] = 1
            continue
        ok = False
        for attempt in range(RETRIES):
            print(f"run_ctest: timing test {name} failed; run {attempt + 2} of {RETRIES + 1}", flush=True)
            if ctest(build, ["-R", "^" + cmake_regex_literal(name) + "$"]) == 0:
                ok = True
                break
        if ok:
            passed.append(name)
            summary["retried"].append(name)
        else:
            still_failed.append(name)
            summary["runs"][name] = RETRIES + 1
    summary["passed"] = len(passed)
    summary["failed"] = still_failed
    summary["skipped"] = skipped
    summary["skip_reasons"] = {n: r for n, r in reasons.items() if n in skipped}
    summary["run32"] = run32_account(build, [a for a in args if not a.startswith("-j")], run32_log, passed,
                                     skipped, reasons)
    with open(summary_path, "w") as f:
        json.dump(summary, f)
    if still_failed:
        print("run_ctest: failed: " + " ".join(still_failed), flush=True)
    # A CTest that stopped for another reason (a discovery error, no tests)
    # fails the stage even when no test case failed.
    return 0 if summary["ran"] and not still_failed and (rc == 0 or failed) else 1


if __name__ == "__main__":
    sys.exit(main())
