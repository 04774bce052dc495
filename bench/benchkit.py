"""What the benchmarks share: a quiet registry API and best-of timing in interleaved rounds."""
import time
import timeit


class QuietLogger:
    logLevel = _logLevel = 0

    def __getattr__(self, name):
        return lambda *args: None


class Api:
    _logger = QuietLogger()


def interleaved(fns, number, rounds=5, warm=1):
    """The best seconds per call of each of `fns` over `rounds` rounds of `number` calls, the rounds of all
    functions interleaved; each function is called `warm` times first."""
    for fn in fns:
        for _ in range(warm):
            fn()
    best = [float("inf")] * len(fns)
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            for _ in range(number):
                fn()
            best[i] = min(best[i], (time.perf_counter() - t0) / number)
    return best


def best(fn, number, repeat=5):
    """The best seconds per call of `fn` over `repeat` runs of `number` calls."""
    return interleaved([fn], number, rounds=repeat, warm=0)[0]


def interleaved_stmts(stmts, number, rounds, glb):
    """As `interleaved`, for statements timed inline by `timeit` (no call of a wrapper per run, which would add
    the same cost to every statement and shrink every ratio): the best seconds per run of each statement."""
    timers = [timeit.Timer(stmt, globals=glb) for stmt in stmts]
    for t in timers:
        t.timeit(number)
    best = [float("inf")] * len(timers)
    for _ in range(rounds):
        for i, t in enumerate(timers):
            best[i] = min(best[i], t.timeit(number) / number)
    return best
