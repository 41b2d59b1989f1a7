#!/usr/bin/env python3
"""Runs each GoogleTest program of a build directory whole, once.

CTest runs one test case per process. A case that passes only that way
(one that leans on a fresh process: no segment attached yet, no records of
earlier cases, no descriptors of its own) is caught here: every program
that CTest knows runs all its cases in one process, in a private IPC
namespace (`unshare --ipc`), from its CTest working directory, with
standard input from /dev/null and no descriptor above 2.

Programs that share a CTest resource lock run one after another; the rest
run side by side, the longest first by the times CTest kept of its own run
of their cases in the same build directory (Testing/Temporary/
CTestCostData.txt), so that a long program does not start last and hold
the run up alone. A program whose only failing cases are labelled "timing"
gets those cases run again, up to two more times, in the same way as
tools/run_ctest.py, and they are named as retried.

A program passes only when it exits 0 and reports running as many cases
as CTest lists for it (those not disabled): a program that ran fewer, or
none, has not been tested whole. A program CTest starts through an
emulator (a 32-bit program on a kernel that runs none) runs through it here
too.

Usage: run_whole.py BUILD_DIR SUMMARY_JSON [-jN]
The summary has the shape run_ctest.py writes; each program counts as one
test named "whole:<program path in the build directory>".
"""
import concurrent.futures
import json
import os
import re
import subprocess
import sys

RETRIES = 2


def programs(build):
    out = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], capture_output=True,
                         text=True, check=True).stdout
    progs = {}
    for test in json.loads(out)["tests"]:
        cmd = test.get("command") or []
        at = next((i for i, a in enumerate(cmd) if a.startswith("--gtest_filter=")), None)
        if at is None:
            continue
        gtest_filter = cmd[at]
        # The program with what CTest puts before it (an emulator).
        command = tuple(cmd[:at])
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        p = progs.setdefault(command, {"cwd": props.get("WORKING_DIRECTORY", build), "timeout": 0,
                                       "locks": set(), "timing": set(), "cases": 0, "names": []})
        p["names"].append(test.get("name", ""))
        if not props.get("DISABLED", False):
            p["cases"] += 1
        p["timeout"] += int(props.get("TIMEOUT", 1500))
        p["locks"].update(props.get("RESOURCE_LOCK", []))
        if "timing" in props.get("LABELS", []):
            p["timing"].add(gtest_filter.split("=", 1)[1])
    return progs


def case_seconds(build):
    """The mean seconds of each test CTest has run in this build directory."""
    seconds = {}
    try:
        with open(os.path.join(build, "Testing", "Temporary", "CTestCostData.txt")) as f:
            for line in f:
                if line.startswith("---"):
                    break
                fields = line.split()
                if len(fields) == 3:
                    try:
                        seconds[fields[0]] = float(fields[2])
                    except ValueError:
                        pass
    except OSError:
        pass
    return seconds


def run(prog, info, extra=()):
    wrapper = ["unshare", "--ipc"] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user", "--ipc"]
    timeout = min(max(info["timeout"], 300), 3600)
    try:
        r = subprocess.run(wrapper + [*prog, *extra], cwd=info["cwd"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, close_fds=True,
                           timeout=timeout)
        return r.returncode, r.stdout.decode(errors="replace")
    except subprocess.TimeoutExpired as e:
        out = (e.stdout or b"").decode(errors="replace")
        return -1, out + f"\nrun_whole: timed out after {timeout} s\n"


def failed_cases(output):
    return sorted(set(re.findall(r"^\[  FAILED  \] (\S+\.\S+?)(?:,| \(|$)", output, re.M)))


def cases_run(output):
    # GoogleTest's last "[==========] N tests from M test suites ran."
    found = re.findall(r"^\[==========\] (\d+) tests? from \d+ test suites? ran\.", output, re.M)
    return int(found[-1]) if found else None


def run_program(build, prog, info):
    """Returns (name, passed, runs, log); runs counts the program's runs."""
    name = "whole:" + os.path.relpath(prog[-1], build)
    rc, output = run(prog, info)
    if rc == 0:
        ran = cases_run(output)
        if ran != info["cases"]:
            return name, False, 1, output + f"\nrun_whole: ran {ran} cases of the {info['cases']} CTest lists\n"
        return name, True, 1, ""
    cases = failed_cases(output)
    if rc < 0 or not cases or any(c not in info["timing"] for c in cases):
        return name, False, 1, output
    for attempt in range(RETRIES):
        rc2, out2 = run(prog, info, ["--gtest_filter=" + ":".join(cases)])
        if rc2 == 0:
            return name, True, attempt + 2, ""
        output += out2
    return name, False, RETRIES + 1, output


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    build, summary_path = sys.argv[1], sys.argv[2]
    jobs = os.cpu_count() or 2
    for a in sys.argv[3:]:
        if a.startswith("-j"):
            jobs = int(a[2:])
    summary = {"ran": False, "passed": 0, "failed": [], "skipped": [], "retried": [], "runs": {}}
    try:
        progs = programs(build)
    except (subprocess.CalledProcessError, ValueError, KeyError) as e:
        print(f"run_whole: cannot list the tests: {e}", flush=True)
        json.dump(summary, open(summary_path, "w"))
        return 1
    # One lane per resource lock; programs without a lock each get their own.
    lanes = {}
    for prog, info in sorted(progs.items()):
        key = ",".join(sorted(info["locks"])) or prog[-1]
        lanes.setdefault(key, []).append(prog)
    seconds = case_seconds(build)

    def lane_seconds(lane):
        return sum(seconds.get(n, 0.0) for prog in lane for n in progs[prog]["names"])

    ordered = sorted(lanes.values(), key=lane_seconds, reverse=True)

    def run_lane(lane):
        return [run_program(build, prog, progs[prog]) for prog in lane]

    print(f"run_whole: {len(progs)} test programs, each run whole in one process", flush=True)
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for results in pool.map(run_lane, ordered):
            for name, ok, runs, log in results:
                if ok:
                    summary["passed"] += 1
                    if runs > 1:
                        summary["retried"].append(name)
                        print(f"run_whole: {name} passed after its timing cases ran again", flush=True)
                else:
                    summary["failed"].append(name)
                    summary["runs"][name] = runs
                    print(f"run_whole: {name} FAILED; its output ends:\n" + "\n".join(log.splitlines()[-60:]),
                          flush=True)
    summary["ran"] = bool(progs)
    with open(summary_path, "w") as f:
        json.dump(summary, f)
    print(f"run_whole: {summary['passed']} passed, {len(summary['failed'])} failed", flush=True)
    return 0 if summary["ran"] and not summary["failed"] else 1


if __name__ == "__main__":
    sys.exit(main())
