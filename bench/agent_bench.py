"""What the whole-agent benchmarks read about a running tavrixd: the snapshot
uploads the stand-in collector has logged, and the daemon's processor time."""
import json
import os

TICK = os.sysconf("SC_CLK_TCK")


def uploads(log, skip):
    """Process-snapshot uploads in the collector's request log after its
    first `skip` lines."""
    n = 0
    try:
        with open(log) as f:
            for i, line in enumerate(f):
                if i < skip:
                    continue
                r = json.loads(line)
                if r.get("path", "").endswith("/save_data") and not r.get("form", {}).get("filename", "").endswith(
                        ".sys.json"):
                    n += 1
    except OSError:
        pass
    return n


def cpu_seconds(pid):
    """User plus system time of a process, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def cpu_seconds_fine(pid):
    """Time on a processor of all the process's threads, in seconds, to the
    nanosecond (schedstat); a thread that ended is no longer counted."""
    total = 0
    task = "/proc/%d/task" % pid
    for tid in os.listdir(task):
        try:
            with open("%s/%s/schedstat" % (task, tid)) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total / 1e9
