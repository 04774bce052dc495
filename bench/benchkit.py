"""What the benchmarks share: a quiet registry API, timing in interleaved rounds (every figure printed is a median
over the rounds), and one cpu for a driver and its peer."""
import json
import os
import statistics
import time
import timeit


def one_cpu():
    """Keeps this process, and the peer processes it starts from now on, on the one cpu it runs on.

    On a virtual machine, a driver and its peer that ping-pong on two cpus fall, after some tens of
    milliseconds, into wake-ups that cost tens of microseconds each (a plain UDP echo goes from 9 to 95 us):
    that outweighs what a bench compares and moves it from run to run. On one cpu every round trip costs the
    same all run long, and each side's own work counts in full. `BENCH_CPU` names the cpu; `BENCH_CPU=all`
    leaves the process where it is. Returns the cpus the process may run on."""
    want = os.environ.get("BENCH_CPU", "")
    if want != "all" and hasattr(os, "sched_setaffinity"):
        if want:
            cpu = int(want)
        else:
            with open("/proc/self/stat") as f:
                cpu = int(f.read().rsplit(")", 1)[1].split()[36])
        os.sched_setaffinity(0, {cpu})
    return os.sched_getaffinity(0) if hasattr(os, "sched_getaffinity") else set()


class QuietLogger:
    logLevel = _logLevel = 0

    def __getattr__(self, name):
        return lambda *args: None


class Api:
    _logger = QuietLogger()


# The processes of the peers started by `PeerProcess` that are running now.
_peer_pids = []


def _cpu_ns(pid):
    """The cpu time of all threads of process `pid` so far (ns, from the scheduler's accounting), or None."""
    total = 0
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None
    return total


def _peer_cpu_ns():
    got = [_cpu_ns(pid) for pid in _peer_pids]
    return None if not got or None in got else sum(got)


class Rounds(list):
    """The seconds per call of `interleaved_rounds` (a list per round), with `cpu`: per round, per function, the
    cpu seconds per call of this thread and of the peer processes (None where the system does not say)."""
    cpu = None


def interleaved_rounds(fns, number, rounds=5, warm=1):
    """The seconds per call of each of `fns` in each of `rounds` rounds of `number` calls, the rounds of all
    functions interleaved (a list per round); each function is called `warm` times first. The cpu time of this
    thread and of the running peers is read around each timed stretch, outside it."""
    for fn in fns:
        for _ in range(warm):
            fn()
    out, cpu = Rounds(), []
    for _ in range(rounds):
        times, cpus = [], []
        for fn in fns:
            p0, c0 = _peer_cpu_ns(), time.thread_time_ns()
            t0 = time.perf_counter()
            for _ in range(number):
                fn()
            t1 = time.perf_counter()
            c1, p1 = time.thread_time_ns(), _peer_cpu_ns()
            times.append((t1 - t0) / number)
            cpus.append(((c1 - c0) / number / 1e9, None if p0 is None or p1 is None else (p1 - p0) / number / 1e9))
        out.append(times)
        cpu.append(cpus)
    out.cpu = cpu
    return out


def medians(per_round):
    """The median over the rounds of each column of `per_round` (a list per round)."""
    return [statistics.median(col) for col in zip(*per_round)]


def median_ratio(per_round, i, j):
    """The median over the rounds of column `i` over column `j` within a round."""
    return statistics.median(r[i] / r[j] for r in per_round)


def interleaved(fns, number, rounds=5, warm=1):
    """The median seconds per call of each of `fns` over `rounds` rounds of `number` calls, the rounds of all
    functions interleaved; each function is called `warm` times first."""
    return medians(interleaved_rounds(fns, number, rounds, warm))


def median_time(fn, number, repeat=5):
    """The median seconds per call of `fn` over `repeat` runs of `number` calls."""
    return interleaved([fn], number, rounds=repeat, warm=0)[0]


def stmt_rounds(stmts, number, rounds, glb):
    """As `interleaved_rounds`, for statements timed inline by `timeit` (no call of a wrapper per run, which would
    add the same cost to every statement and shrink every ratio): the seconds per run of each statement in each
    round (a list per round), after one warm-up round."""
    timers = [timeit.Timer(stmt, globals=glb) for stmt in stmts]
    for t in timers:
        t.timeit(number)
    return [[t.timeit(number) / number for t in timers] for _ in range(rounds)]


def interleaved_stmts(stmts, number, rounds, glb):
    """The median seconds per run of each statement over the rounds of `stmt_rounds`."""
    return medians(stmt_rounds(stmts, number, rounds, glb))


def _serve(setup, args, conn):
    info, close = setup(*args)
    conn.send(info)
    try:
        conn.recv()
    finally:
        close()


class PeerProcess:
    """A fake peer in a process of its own, so it never competes with the driver for the interpreter's lock.
    `setup(*args)` runs there (a function at module level of an importable file) and gives (info, close):
    `info` (picklable: an address, a device path) comes back as the value of the `with`; `close()` runs at
    the end. Unless `pin` is false, this process and the peer share one cpu (`one_cpu`)."""

    def __init__(self, setup, *args, pin=True):
        import multiprocessing
        if pin:
            one_cpu()
        self._conn, child = multiprocessing.Pipe()
        self._proc = multiprocessing.get_context("spawn").Process(target=_serve, args=(setup, args, child),
                                                                  daemon=True)

    def __enter__(self):
        self._proc.start()
        if not self._conn.poll(30):
            self._proc.kill()
            raise RuntimeError("the peer process did not start")
        _peer_pids.append(self._proc.pid)
        return self._conn.recv()

    def __exit__(self, *exc):
        if self._proc.pid in _peer_pids:
            _peer_pids.remove(self._proc.pid)
        try:
            self._conn.send("stop")
        except OSError:
            pass
        self._proc.join(5)
        if self._proc.is_alive():
            self._proc.kill()


def report(names, per_round, base_names, fake=None, cpu=None):
    """Prints the median seconds per call of each function over the rounds of `interleaved_rounds`, and its
    ratio to each function named in `base_names` as the median over the rounds of the ratio within a round: a
    quiet or busy stretch of a shared machine then falls on both sides of a ratio.

    `fake`, (exchange, echo): the names of the raw exchange with the lean fake and of the same raw exchange
    with a bare echo on the same transport; their difference within a round, the fake's own work per
    exchange, is printed as its median too.

    `cpu` (default: what `per_round` carries, see `Rounds`): the cpu seconds per call of the caller's thread and
    of the peer, printed as their medians: on one cpu a call's time is both, and a peer may spend more per
    exchange on a slower caller (it waits for each request instead of finding it there)."""
    col = {n: [r[i] for r in per_round] for i, n in enumerate(names)}
    cpu = cpu if cpu is not None else getattr(per_round, "cpu", None)
    if cpu is not None and any(len(r) != len(names) for r in cpu):
        cpu = None
    width = max(len(n) for n in names)
    print("%-*s %9s   %s" % (width, "(median of %d rounds)" % len(per_round), "us/call", "ratios (medians)"))
    for i, name in enumerate(names):
        ratios = ["%.2fx %s" % (statistics.median(a / b for a, b in zip(col[name], col[base])), base)
                  for base in base_names if base != name]
        print("%-*s %9.1f      %s" % (width, name, statistics.median(col[name]) * 1e6, "  ".join(ratios)))
        if cpu:
            mine = statistics.median(r[i][0] for r in cpu) * 1e6
            peers = [r[i][1] for r in cpu if r[i][1] is not None]
            peer = "%.1f" % (statistics.median(peers) * 1e6) if peers else "-"
            print("%-*s %9s      cpu: caller %.1f us, peer %s us" % (width, "", "", mine, peer))
    if fake:
        print_fake_cost([a - b for a, b in zip(col[fake[0]], col[fake[1]])], fake[0], fake[1])


def print_fake_cost(differences, exchange, echo):
    """Prints the lean fake's own cost per exchange: the median of `differences` (seconds, one per round)."""
    print("lean fake's own cost: %.1f us per exchange (median over the rounds of '%s' less '%s')"
          % (statistics.median(differences) * 1e6, exchange, echo))


def lean_udp(socks, answer, keep):
    """Answers the datagrams of `socks` (bound UDP sockets) from one epoll loop in a thread of its own, as a lean
    fake peer: a request its socket was asked before and kept is answered from a table, with no work beyond one
    wait, one receive, one look-up and one send. Any other request goes to `answer(i, request)` (`i`: the index
    of its socket), whose replies (a list of bytes) are sent and, when `keep(request)`, kept. Gives `close()`."""
    import select
    import threading
    tables = [{} for _ in socks]
    by_fd = {}
    for i, sock in enumerate(socks):
        sock.setblocking(False)
        by_fd[sock.fileno()] = (i, sock, tables[i])
    wake_r, wake_w = os.pipe()
    poll = select.epoll()
    for fd in by_fd:
        poll.register(fd, select.EPOLLIN)
    poll.register(wake_r, select.EPOLLIN)

    def loop():
        while True:
            for fd, _ in poll.poll():
                peer = by_fd.get(fd)
                if peer is None:
                    return
                i, sock, table = peer
                # Level-triggered: a second datagram waiting wakes the next poll.
                try:
                    request, sender = sock.recvfrom(2048)
                except BlockingIOError:
                    continue
                replies = table.get(request)
                if replies is None:
                    replies = answer(i, request)
                    if keep(request):
                        table[request] = replies
                for reply in replies:
                    sock.sendto(reply, sender)

    thread = threading.Thread(target=loop, daemon=True)
    thread.start()

    def close():
        os.write(wake_w, b"x")
        thread.join(2)
        poll.close()
        os.close(wake_r)
        os.close(wake_w)

    return close


class RawHttp:
    """One HTTP request written as ready bytes on a kept-alive connection and its reply read back by its
    Content-Length: the least any HTTP client pays on the wire."""

    def __init__(self, host, port, request):
        import socket
        self.sock = socket.create_connection((host, port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.request = request

    def __call__(self):
        self.sock.sendall(self.request)
        data = b""
        while b"\r\n\r\n" not in data:
            data += self.sock.recv(65536)
        head, _, body = data.partition(b"\r\n\r\n")
        length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
        while len(body) < length:
            body += self.sock.recv(65536)
        return body

    def close(self):
        self.sock.close()


def echo_call(kind, where, *requests):
    """The raw exchange with a bare echo (`lean_fakes.udp_echo`, `tcp_echo` or `pty_echo`): each of `requests` in
    turn written as ready bytes and as many read back. `kind` is "udp", "tcp" or "pty"; gives (call, close)."""
    import socket
    if kind == "udp":
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.settimeout(2.0)
        sock.connect(where)

        def udp():
            for request in requests:
                sock.send(request)
                sock.recv(65536)

        return udp, sock.close
    if kind == "tcp":
        sock = socket.create_connection(where)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def tcp():
            for request in requests:
                sock.sendall(request)
                got = 0
                while got < len(request):
                    got += len(sock.recv(65536))

        return tcp, sock.close
    import tty
    fd = os.open(where, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)

    def pty():
        for request in requests:
            os.write(fd, request)
            got = 0
            while got < len(request):
                got += len(os.read(fd, 65536))

    return pty, lambda: os.close(fd)


def json_arg(parser):
    """Adds `--json FILE` to a bench's arguments: the figures its goals name are written there (`Figures`)."""
    parser.add_argument("--json", metavar="FILE", help="also write the goal ratios and each fake's own cost to FILE "
                                                       "as JSON (bench/goal_table.py reads it)")


class Figures:
    """The figures of a bench that its goals name, for `--json`: each goal's ratio (the median over the rounds of
    the ratio within a round) with its bound, and each lean fake's own cost per exchange (us)."""

    def __init__(self):
        self.goals, self.fakes = [], []

    def goal(self, row, names, per_round, num, den, bound):
        """The goal `row`: column `num` over column `den` (names of `names`), at most `bound`."""
        value = median_ratio(per_round, names.index(num), names.index(den))
        self.goals.append({"row": row, "ratio": value, "goal": bound})
        return value

    def goal_value(self, row, value, bound):
        self.goals.append({"row": row, "ratio": value, "goal": bound})

    def fake(self, label, names, per_round, exchange, echo):
        """The fake's own cost: column `exchange` less column `echo`, the median over the rounds."""
        i, j = names.index(exchange), names.index(echo)
        self.fake_us(label, statistics.median(r[i] - r[j] for r in per_round) * 1e6)

    def fake_us(self, label, us):
        self.fakes.append({"fake": label, "us": us})

    def write(self, path):
        if path:
            with open(path, "w", encoding="utf-8") as f:
                json.dump({"goals": self.goals, "fakes": self.fakes}, f)
