"""Time limits of child processes that hold on a loaded machine: a limit counts the seconds the child would have
had on an idle one. Of each second waited, it counts the smaller of two shares: the part in which no thread of
the child or its descendants waited on a run queue for a processor (the kernel's run delay), and the share of the
machine a runnable process gets at the one-minute load average, cores / (cores + load) (8 / 68 at load 60 on 8
cores). On an idle machine both are the whole second, so a hung child fails at its limit as before; a child
slowed by the machine's load is not failed for it."""
import os
import subprocess
import time

POLL_SECONDS = 1.0


def descendants(pid):
    """pid and the processes below it."""
    children = {}
    for entry in os.scandir("/proc"):
        if entry.name.isdigit():
            try:
                with open(f"/proc/{entry.name}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(parent, []).append(int(entry.name))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def run_delays(pid):
    """{thread: seconds it has waited on a run queue} over pid and its descendants."""
    delays = {}
    for p in descendants(pid):
        try:
            threads = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for t in threads:
            try:
                with open(f"/proc/{p}/task/{t}/schedstat") as f:
                    delays[int(t)] = int(f.read().split()[1]) * 1e-9
            except (OSError, IndexError, ValueError):
                continue
    return delays


def idle_share():
    cores = os.cpu_count() or 1
    return cores / (cores + os.getloadavg()[0])


def run(args, limit, check=False, capture_output=False, **popen_arguments):
    """subprocess.run(args, timeout=limit, check=check, capture_output=capture_output, ...) with the limit
    counted in idle-machine seconds; raises subprocess.TimeoutExpired past it, the child killed."""
    if capture_output:
        popen_arguments["stdout"] = popen_arguments["stderr"] = subprocess.PIPE
    spent = 0.0
    with subprocess.Popen(args, **popen_arguments) as child:
        before = run_delays(child.pid)
        while True:
            start = time.monotonic()
            try:
                stdout, stderr = child.communicate(timeout=POLL_SECONDS)
                break
            except subprocess.TimeoutExpired:
                waited = time.monotonic() - start
                after = run_delays(child.pid)
                delayed = max((d - before.get(t, 0.0) for t, d in after.items()), default=0.0)
                spent += min(max(waited - delayed, 0.0), waited * idle_share())
                before = after
                if spent > limit:
                    child.kill()
                    stdout, stderr = child.communicate()
                    raise subprocess.TimeoutExpired(args, limit, stdout, stderr) from None
    done = subprocess.CompletedProcess(args, child.returncode, stdout, stderr)
    if check:
        done.check_returncode()
    return done
