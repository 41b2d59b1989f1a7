#!/usr/bin/env python3
"""What the preloaded library costs the programs people run.

Each workload runs with no preload ("none"), with empty_preload (a library
with nothing in it: what loading any library costs, "empty") and with
libtavrix64 recording ("ours"), and with OTHER_LIB (say, the library before a
change, "other") when given, interleaved: every round runs every workload
once per library, the order rotated from round to round, so that the load of
a shared machine falls on all of them alike. A figure is the processor time
(user + system) of the workload's process and every child it waited for,
pinned to CORES with taskset (the per-call rows: see below); the tables
give the median over the rounds and the range, and the ratios taken round
by round.

The daemon runs in a private IPC namespace against the stand-in collector
(collections every 5 s), so the library records and its tables are
harvested as on a monitored host. Workloads, made by this script in a
temporary folder:

- open+read+close of 1,000 small files by absolute name and relative to a
  descriptor of their folder (openat), per call: 50 rounds, each making the
  calls through the C library and straight to the kernel in turns. Here the
  figures are the calls' own, as dirfd_open_pace reports them: the medians
  give its CPU a call through the C library, and the ratios are taken
  between its ratios of those calls to the direct ones (see
  dirfd_open_pace.c), PER_CALL_RUNS runs of each library a round. The whole
  process's CPU moved by a third from one run to the next on a loaded
  machine, several times what the library adds to these calls;
- tar czf and find over 10,000 files in 100 folders;
- make -j4 of 200 C files;
- a shell script of 2,000 short commands (true, cat, ls, wc, grep);
- git status and git log, 10 times each, on a repository of 2,000 commits
  over 1,000 files;
- 30 python3 starts.

    python3 bench/workload_bench.py [rounds (5)] [build dir (build)]

Root (or sudo) for the private IPC namespace; CORES (0-3) picks the cores;
WORKLOADS (words of the workload names, comma-separated) picks workloads.
The table so far is printed after every round; a round took about 7
minutes at load 25.
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT_DIR = os.path.dirname(HERE)
# How a workload's figure is taken: the processor time of the whole process
# and its children, in seconds, or the calls' own time and ratio to direct
# system calls that dirfd_open_pace prints, in microseconds.
WHOLE, PER_CALL = "whole", "per call"
# Runs of each library a round for the per-call rows.
PER_CALL_RUNS = 3


def sh(cmd, **kw):
    subprocess.run(cmd, shell=isinstance(cmd, str), check=True, **kw)


def make_fixtures(w):
    """The files every workload works on, made without any preload."""
    pace = os.path.join(w, "pace")
    os.makedirs(pace)
    for i in range(1000):
        with open(os.path.join(pace, "f%d" % i), "w") as f:
            f.write("x" * 100)
    tree = os.path.join(w, "tree")
    for d in range(100):
        sub = os.path.join(tree, "d%02d" % d)
        os.makedirs(sub)
        for i in range(100):
            with open(os.path.join(sub, "f%03d.txt" % i), "w") as f:
                f.write(("%d %d\n" % (d, i)) * 10)
    src = os.path.join(w, "build")
    os.makedirs(src)
    for i in range(200):
        with open(os.path.join(src, "u%03d.c" % i), "w") as f:
            f.write("#include <stdio.h>\n#include <string.h>\n")
            for j in range(8):
                f.write("int u%d_f%d(const char *s) { return (int)strlen(s) * %d + %d; }\n" % (i, j, j, i))
    with open(os.path.join(src, "Makefile"), "w") as f:
        f.write("SRCS := $(wildcard *.c)\nall: $(SRCS:.c=.o)\n%.o: %.c\n\t$(CC) -O1 -c $< -o $@\n")
    small = os.path.join(w, "small.txt")
    with open(small, "w") as f:
        f.write("alpha\nbeta\ngamma\n" * 20)
    cmds = ["/bin/true", "cat %s >/dev/null" % small, "ls %s >/dev/null" % pace, "wc -l %s >/dev/null" % small,
            "grep -q beta %s" % small]
    with open(os.path.join(w, "script.sh"), "w") as f:
        for i in range(2000):
            f.write(cmds[i % len(cmds)] + "\n")
    repo = os.path.join(w, "repo")
    os.makedirs(repo)
    sh(["git", "init", "-q", repo])
    stream = []
    for c in range(2000):
        data = "line %d\n" % c
        msg = "change %d\n" % c
        stream.append("commit refs/heads/main\nmark :%d\ncommitter B <b@example.com> %d +0000\n" % (c + 1, 1700000000 + c))
        stream.append("data %d\n%s" % (len(msg), msg))
        if c:
            stream.append("from :%d\n" % c)
        files = range(1000) if c == 0 else [c % 1000]
        for n in files:
            stream.append("M 644 inline dir%02d/file%04d.txt\ndata %d\n%s\n" % (n % 50, n, len(data), data))
    subprocess.run(["git", "-C", repo, "fast-import", "--quiet"], input="".join(stream).encode(), check=True)
    sh(["git", "-C", repo, "checkout", "-q", "-f", "main"])
    return {
        "open+read+close, absolute name (us a call)": (["%s/dirfd_open_pace" % BENCH_BIN, "abs", pace, "1000", "50"],
                                                       PER_CALL),
        "open+read+close, relative to a descriptor (us a call)":
        (["%s/dirfd_open_pace" % BENCH_BIN, "at", pace, "1000", "50"], PER_CALL),
        "tar czf, 10,000 files (s)": (["tar", "czf", os.path.join(w, "out.tgz"), "-C", w, "tree"], WHOLE),
        "find, 10,000 files, 5 times (s)":
        (["sh", "-c", "for i in 1 2 3 4 5; do find %s -type f -name '*7*' >/dev/null; done" % tree], WHOLE),
        "make -j4, 200 C files (s)": (["sh", "-c", "rm -f %s/*.o && make -s -j4 -C %s" % (src, src)], WHOLE),
        "2,000 short commands (s)": (["bash", os.path.join(w, "script.sh")], WHOLE),
        "git status, 10 times (s)":
        (["sh", "-c", "for i in 1 2 3 4 5 6 7 8 9 10; do git -C %s status >/dev/null; done" % repo], WHOLE),
        "git log, 10 times (s)":
        (["sh", "-c", "for i in 1 2 3 4 5 6 7 8 9 10; do git -C %s log --oneline >/dev/null; done" % repo], WHOLE),
        "python3 starts, 30 (s)": (["sh", "-c", "for i in $(seq 30); do python3 -c pass; done"], WHOLE),
    }


def measure(argv, kind, preload, cores):
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    if preload:
        env["LD_PRELOAD"] = preload
    p = subprocess.Popen(["taskset", "-c", cores] + argv, env=env,
                         stdout=subprocess.PIPE if kind == PER_CALL else subprocess.DEVNULL)
    out = p.stdout.read().decode() if kind == PER_CALL else ""
    _, status, ru = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        raise RuntimeError("%s failed (%d) with %s" % (argv, p.returncode, preload or "no preload"))
    if kind == WHOLE:
        cpu = ru.ru_utime + ru.ru_stime
        return cpu, cpu
    m = re.fullmatch(r"([0-9.]+) ns a call, ([0-9.]+)x direct\n", out)
    if not m:
        raise RuntimeError("%s printed %r, not its time a call" % (argv, out))
    return float(m.group(1)) / 1000, float(m.group(2))


def inner(rounds, libs, cores, w):
    log = os.path.join(w, "collector", "requests.jsonl")
    daemon = subprocess.Popen(
        [TAVRIXD, "-D", "--libdir=%s/lib" % INSTALL, "--piddir=%s/run" % INSTALL],
        stdout=open(os.path.join(INSTALL, "tavrixd.log"), "w"), stderr=subprocess.STDOUT)
    for _ in range(300):
        if os.path.exists(log) and "/api/collector/time/update/" in open(log).read():
            break
        time.sleep(0.1)
    try:
        workloads = make_fixtures(os.path.join(w, "fix"))
        only = os.environ.get("WORKLOADS")
        if only:
            workloads = {k: v for k, v in workloads.items() if any(o in k for o in only.split(","))}
        names = list(libs)
        # The figures shown, and those the ratios are taken between.
        cpu = {(wl, n): [] for wl in workloads for n in names}
        rel = {(wl, n): [] for wl in workloads for n in names}
        load_before = os.getloadavg()
        for r in range(rounds):
            order = names[r % len(names):] + names[:r % len(names)]
            for wl, (argv, kind) in workloads.items():
                for _ in range(PER_CALL_RUNS if kind == PER_CALL else 1):
                    for n in order:
                        shown, compared = measure(argv, kind, libs[n], cores)
                        cpu[(wl, n)].append(shown)
                        rel[(wl, n)].append(compared)
                        if os.path.exists(os.path.join(w, "fix", "out.tgz")):
                            os.unlink(os.path.join(w, "fix", "out.tgz"))
            # The table so far after every round: a long run stopped early
            # still leaves its figures.
            print_table(workloads, names, cpu, rel, r + 1, load_before, os.getloadavg(), cores)
    finally:
        daemon.terminate()
        daemon.wait()


def print_table(workloads, names, cpu, rel, rounds, load_before, load_now, cores):
    print("after %d rounds: load average %.1f before, %.1f now; cores %s" % (rounds, load_before[0], load_now[0], cores))
    print()
    head = "| workload | " + " | ".join("%s median (min-max)" % n for n in names)
    ratios = [("ours", "none"), ("ours", "empty"), ("empty", "none")]
    if "other" in names:
        ratios += [("other", "empty"), ("ours", "other")]
    head += " | " + " | ".join("%s / %s" % r for r in ratios) + " |"
    print(head)
    print("|" + "---|" * (1 + len(names) + len(ratios)))
    for wl in workloads:
        cells = []
        for n in names:
            v = cpu[(wl, n)]
            cells.append("%.2f (%.2f-%.2f)" % (statistics.median(v), min(v), max(v)))
        for a, b in ratios:
            rs = [x / y for x, y in zip(rel[(wl, a)], rel[(wl, b)]) if y > 0]
            cells.append("%.3fx (%.2f-%.2f)" % (statistics.median(rs), min(rs), max(rs)))
        print("| %s | %s |" % (wl, " | ".join(cells)))
    print(flush=True)


def main():
    global TAVRIXD, INSTALL, BENCH_BIN
    if len(sys.argv) > 1 and sys.argv[1] == "--inner":
        _, _, rounds, w, cores, TAVRIXD, INSTALL, BENCH_BIN = sys.argv[:8]
        libs = dict(a.split("=", 1) for a in sys.argv[8:])
        libs = {k: (v or None) for k, v in libs.items()}
        inner(int(rounds), libs, cores, w)
        return
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    build = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else "build")
    cores = os.environ.get("CORES", "0-3")
    lib = os.path.join(build, "src", "libtavrix64.so")
    empty = os.path.join(build, "bench", "libempty_preload.so")
    tavrixd = os.path.join(build, "agent", "tavrixd")
    for need in (lib, empty, tavrixd, os.path.join(build, "bench", "dirfd_open_pace")):
        if not os.path.exists(need):
            sys.exit("missing %s (build the benchmarks first)" % need)
    w = tempfile.mkdtemp(prefix="tavrix-workload-bench-")
    os.chmod(w, 0o755)
    collector = None
    try:
        # The stand-in collector and an installation root, as agent_bench.sh lays them out.
        script = ('source bench/agent_bench.sh; work=%s; lib=%s; start_standin_collector; '
                  'install_root %s/root 5; echo "$collector_pid"') % (w, lib, w)
        out = subprocess.run(["bash", "-c", script], cwd=ROOT_DIR, check=True, capture_output=True, text=True)
        collector = int(out.stdout.split()[-1])
        install = os.path.join(w, "root")
        libs = ["none=", "empty=" + empty, "ours=%s/lib/libtavrix64.so" % install]
        other = os.environ.get("OTHER_LIB")
        if other:
            os.makedirs(os.path.join(install, "other"))
            shutil.copy(other, os.path.join(install, "other", "libtavrix64.so"))
            libs.append("other=%s/other/libtavrix64.so" % install)
        sudo = [] if os.getuid() == 0 else ["sudo"]
        subprocess.run(sudo + ["env", "TAVRIX_TEST_ROOT=" + install, "unshare", "-i", sys.executable,
                               os.path.abspath(__file__), "--inner", str(rounds), w, cores, tavrixd, install,
                               os.path.join(build, "bench")] + libs, check=True)
    finally:
        if collector:
            try:
                os.kill(collector, 15)
            except ProcessLookupError:
                pass
        shutil.rmtree(w, ignore_errors=True)


if __name__ == "__main__":
    main()
