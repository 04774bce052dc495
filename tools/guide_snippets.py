"""The Python snippets of docs/guide.md, by bench.

A snippet is a fenced block opened with "```python bench=NAME". The blocks of bench "host" are the host
set-up every other bench runs first; the blocks of one bench run in order in one namespace, where the names
of BENCH_NAMES stand for what the reader's own bench has (the tests bind them to the fakes).

Usage: guide_snippets.py GUIDE OUT_DIR   writes one NAME.py per bench (host set-up, then the bench's blocks,
after declarations of the bench names) for a type checker.
"""
import os
import re
import sys

FENCE = re.compile(r"^```python\s+bench=([\w-]+)\s*$")
BENCH_NAMES = {"ADDRESS": "str", "INTERFACE": "str"}


def snippets(path):
    """[(bench, first line number, code)] in the guide's order."""
    found = []
    bench = None
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for number, line in enumerate(lines, 1):
        if bench is None:
            m = FENCE.match(line)
            if m:
                bench, start, body = m.group(1), number + 1, []
            elif line.startswith("```python"):
                raise ValueError("%s:%d: a python block without bench=NAME" % (path, number))
        elif line.startswith("```"):
            found.append((bench, start, "\n".join(body) + "\n"))
            bench = None
        else:
            body.append(line)
    if bench is not None:
        raise ValueError("%s:%d: an unclosed block" % (path, start - 1))
    return found


def benches(path):
    """{bench: [(line, code)]}, host blocks first in every bench but "host" itself."""
    found = snippets(path)
    host = [(line, code) for bench, line, code in found if bench == "host"]
    out = {}
    for bench, line, code in found:
        if bench != "host":
            out.setdefault(bench, list(host)).append((line, code))
    return out


def program(blocks):
    """The blocks of one bench as one module, after declarations of the bench names."""
    head = ["%s: %s = %r" % (name, kind, "") for name, kind in BENCH_NAMES.items()]
    return "\n".join(head) + "\n\n" + "\n".join(code for _line, code in blocks)


def main(argv):
    guide, out_dir = argv[1], argv[2]
    os.makedirs(out_dir, exist_ok=True)
    for bench, blocks in benches(guide).items():
        with open(os.path.join(out_dir, bench.replace("-", "_") + ".py"), "w", encoding="utf-8") as f:
            f.write(program(blocks))


if __name__ == "__main__":
    main(sys.argv)
