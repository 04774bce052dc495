"""Strict type checks of user code against the package's stubs, with mypy and (based)pyright.

Checked: the guide's snippets (tools/guide_snippets.py), the guide's simulated device description
(examples/sim_iodd.py) and the user scripts of tests/fixtures/typing: those named *mistakes.py have their lines
marked "# mistake" each flagged by every checker, and no other line; the others pass without a finding.

Usage: type_check.py OUT_DIR [--require] [--guide GUIDE]   prints what failed and exits 1 then; a checker that is
not installed is left out (with --require it fails). GUIDE: another text than docs/guide.md.

The package is taken from where Python imports it: an installed one, or the folder on PYTHONPATH that holds the
built one (tarnvik/base/*.pyi).
"""
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import guide_snippets  # noqa: E402

GUIDE = os.path.join(ROOT, "docs", "guide.md")
TYPING = os.path.join(ROOT, "tests", "fixtures", "typing")
SCRIPTS = sorted(os.path.join(TYPING, f) for f in os.listdir(TYPING) if f.endswith(".py"))
MISTAKES = [f for f in SCRIPTS if f.endswith("mistakes.py")]
CLEAN = [f for f in SCRIPTS if f not in MISTAKES] + [os.path.join(ROOT, "examples", "sim_iodd.py")]
# The guide's simulated device description.
EXTRA_PATHS = [os.path.join(ROOT, "examples")]
MYPY_LINE = re.compile(r"^(.+?):(\d+): error: (.*)$")
MISTAKE = re.compile(r"#\s*mistake:")
# In the guide's snippets, findings about their own code's missing annotations (and what follows from them, or
# from the untyped example helper), and names of the shared host set-up that a bench leaves unused, are not the
# stubs' and are left to the guide; every other finding counts.
GUIDE_OWN = {"no-untyped-def", "no-untyped-call", "reportMissingParameterType", "reportUnknownParameterType",
             "reportUnknownArgumentType", "reportUnknownVariableType", "reportUnknownMemberType",
             "reportUnknownLambdaType", "reportUnusedImport", "reportUnusedClass", "reportUnusedFunction",
             "reportUnusedVariable"}
CODE = re.compile(r"\[([\w-]+)\]$")


def package_root():
    """The folder that holds tarnvik/base, when it is not an installed package (else None)."""
    spec = importlib.util.find_spec("tarnvik.base")
    if spec is None or not spec.submodule_search_locations:
        raise RuntimeError("tarnvik.base is not importable")
    root = os.path.dirname(os.path.dirname(list(spec.submodule_search_locations)[0]))
    return None if os.path.basename(root) in ("site-packages", "dist-packages") else root


def pyright_command():
    """basedpyright, else pyright (when its language server is at hand), else None."""
    for name in ("basedpyright", "pyright"):
        exe = shutil.which(name, path=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
        if exe:
            return [exe]
    return None


def run_mypy(files, out_dir):
    """{(file, line): [messages]} of mypy --strict, or None without mypy."""
    if importlib.util.find_spec("mypy") is None:
        return None
    root = package_root()
    env = dict(os.environ, MYPYPATH=os.pathsep.join(EXTRA_PATHS + ([root] if root else [])))
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent",
                           "--cache-dir", os.path.join(out_dir, "mypy-cache"), "--no-error-summary",
                           "--show-absolute-path", "--hide-error-context"] + files,
                          env=env, capture_output=True, text=True, timeout=600)
    if done.returncode not in (0, 1):
        raise RuntimeError("mypy failed:\n" + done.stdout + done.stderr)
    found = {}
    for line in done.stdout.splitlines():
        m = MYPY_LINE.match(line)
        if m:
            found.setdefault((os.path.abspath(m.group(1)), int(m.group(2))), []).append(m.group(3))
    return found


def run_pyright(files, out_dir):
    """{(file, line): [messages]} of pyright in strict mode, or None without pyright."""
    command = pyright_command()
    if command is None:
        return None
    root = package_root()
    config = os.path.join(out_dir, "pyrightconfig.json")
    with open(config, "w", encoding="utf-8") as f:
        json.dump({"typeCheckingMode": "strict", "pythonVersion": "%d.%d" % sys.version_info[:2],
                   "extraPaths": EXTRA_PATHS + ([root] if root else []),
                   "reportMissingModuleSource": False}, f)
    done = subprocess.run(command + ["--outputjson", "-p", config, "--pythonpath", sys.executable] + files,
                          capture_output=True, text=True, timeout=600)
    try:
        report = json.loads(done.stdout)
    except ValueError:
        raise RuntimeError("pyright failed:\n" + done.stdout + done.stderr) from None
    found = {}
    for diag in report.get("generalDiagnostics", []):
        if diag.get("severity") == "error":
            key = (os.path.abspath(diag["file"]), diag["range"]["start"]["line"] + 1)
            found.setdefault(key, []).append("%s [%s]" % (diag["message"].split("\n")[0], diag.get("rule", "")))
    return found


def marked_lines(path):
    with open(path, encoding="utf-8") as f:
        return {n for n, line in enumerate(f, 1) if MISTAKE.search(line)}


def judge(name, found, clean, guide, mistakes):
    """What the findings of one checker break: a finding in clean code, an unflagged mistake."""
    out = []
    marked = {(path, line) for path in mistakes for line in marked_lines(path)}
    for (path, line), messages in sorted(found.items()):
        if (path, line) in marked:
            continue
        if path in guide:
            messages = [m for m in messages if not (CODE.search(m) and CODE.search(m).group(1) in GUIDE_OWN)]
        if path in clean or path in mistakes:
            out += ["%s: %s:%d: %s" % (name, path, line, m) for m in messages]
    out += ["%s: %s:%d: mistake not flagged" % (name, path, line) for path, line in sorted(marked)
            if (path, line) not in found]
    return out



def check(out_dir, require=False, guide=GUIDE):
    """(names of the checkers that ran, what failed)."""
    os.makedirs(out_dir, exist_ok=True)
    snippets = os.path.join(out_dir, "guide")
    shutil.rmtree(snippets, ignore_errors=True)
    guide_snippets.main(["", guide, snippets])
    guide = [os.path.join(snippets, f) for f in sorted(os.listdir(snippets))]
    clean = guide + CLEAN
    files = clean + MISTAKES
    ran, problems = [], []
    for name, run in (("mypy", run_mypy), ("pyright", run_pyright)):
        found = run(files, out_dir)
        if found is None:
            if require:
                problems.append("%s is not installed" % name)
            continue
        ran.append(name)
        problems += judge(name, found, set(clean), set(guide), set(MISTAKES))
    return ran, problems


def main(argv):
    options = argv[2:]
    guide = options[options.index("--guide") + 1] if "--guide" in options else GUIDE
    ran, problems = check(argv[1], "--require" in options, guide)
    for line in problems:
        print(line)
    print("type checks by %s: %s" % (", ".join(ran) or "no checker", "failed" if problems else "passed"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
