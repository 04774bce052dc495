"""Set up and run on a fresh machine, with the interpreter that runs this script.

    python3 tools/fresh.py demo            the simulated demo (writes pd_stream.tsv and pd_stream.png here)
    python3 tools/fresh.py test [ARGS]     the tests, a process a core (ARGS, when given, go to pytest instead of
                                           "tests")
    python3 tools/fresh.py deps            only the packages of the build and the tests, for a CMake build

Makes the virtual environment .venv for this interpreter (again, when one is there for another
interpreter or is broken) and installs the build's own requirements into it, then builds and installs the
package with the plotting library and the test extras, in that environment (no throw-away one, so the build
folder build/wheel-3.X stays valid: a second run compiles only what changed), and runs.

Written so that any Python can read it: an unsupported one is told so in a sentence.
"""
import os
import subprocess
import sys

# The C++ of the four modules, compiled from scratch by a wheel build (link-time optimisation on).
BUILD_TIME = "about 4 minutes on 4 cores, 7 on 2"

SUPPORTED = ((3, 11), (3, 13))  # oldest and newest supported minor versions
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VENV = os.path.join(ROOT, ".venv")
VENV_PYTHON = os.path.join(VENV, "bin", "python")


def supported_names():
    return "%d.%d to %d.%d" % (SUPPORTED[0] + SUPPORTED[1])


def pyenv_root():
    try:
        out = subprocess.check_output(["pyenv", "root"], stderr=open(os.devnull, "w"))
        return out.decode().strip()
    except (OSError, subprocess.CalledProcessError):
        root = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
        return root if os.path.isdir(root) else None


def supported_pyenv_pythons(root):
    """Full paths of the supported interpreters installed under pyenv's root, newest first."""
    found = []
    versions = os.path.join(root, "versions")
    for name in sorted(os.listdir(versions)) if os.path.isdir(versions) else []:
        parts = name.split(".")
        if len(parts) != 3 or not all(p.isdigit() for p in parts):
            continue
        minor = (int(parts[0]), int(parts[1]))
        exe = os.path.join(versions, name, "bin", "python%d.%d" % minor)
        if SUPPORTED[0] <= minor <= SUPPORTED[1] and os.access(exe, os.X_OK):
            found.append(((minor, int(parts[2])), exe))
    return [exe for _, exe in sorted(found, reverse=True)]


def refuse():
    here = "%d.%d.%d" % tuple(sys.version_info[:3])
    command = " ".join(sys.argv)
    root = pyenv_root()
    pythons = supported_pyenv_pythons(root) if root else []
    if pythons:
        how = "for example %s %s" % (pythons[0], command)
    elif root:
        how = "for example, after pyenv install 3.13, %s/versions/3.13.N/bin/python3 %s" % (root, command)
    else:
        how = "for example python3.13 %s" % command
    sys.stderr.write("tarnvik.base supports Python %s, and %s is Python %s: run this with a supported "
                     "interpreter instead, %s.\n" % (supported_names(), sys.executable, here, how))
    sys.exit(2)


def identity(python):
    """What tells interpreters apart: version and installation folder; None when `python` does not run."""
    try:
        out = subprocess.check_output(
            [python, "-c", "import sys; print(sys.version); print(sys.base_prefix)"],
            stderr=open(os.devnull, "w"))
    except (OSError, subprocess.CalledProcessError):
        return None
    return out.decode().strip()


def ensure_venv():
    if os.path.exists(VENV):
        if identity(VENV_PYTHON) == identity(sys.executable):
            return
        print("fresh.py: .venv is not of this interpreter (or is broken); making it again")
    subprocess.check_call([sys.executable, "-m", "venv", "--clear", VENV])


def pyproject():
    import tomllib  # read only once the interpreter is known to be supported
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        return tomllib.load(f)


def install_build_requirements():
    """What pip would put into a throw-away build environment, installed into .venv instead: the build's
    requirements, and CMake and ninja of their own. The build back end takes those over the machine's, so every
    build of the folder runs the same tools (their path is in every compile line) whatever the machine has."""
    project = pyproject()
    cmake = "cmake" + project["tool"]["scikit-build"]["cmake"]["version"]
    subprocess.check_call([VENV_PYTHON, "-m", "pip", "install", "-q"] + project["build-system"]["requires"] +
                          [cmake, "ninja"], cwd=ROOT)


def main():
    if not SUPPORTED[0] <= tuple(sys.version_info[:2]) <= SUPPORTED[1]:
        refuse()
    if len(sys.argv) < 2 or sys.argv[1] not in ("demo", "test", "deps"):
        sys.stderr.write(__doc__)
        sys.exit(2)
    ensure_venv()
    install_build_requirements()
    if sys.argv[1] == "deps":
        project = pyproject()["project"]
        extras = project["optional-dependencies"]
        subprocess.check_call([VENV_PYTHON, "-m", "pip", "install", "-q"] + project["dependencies"] +
                              extras["plot"] + extras["test"], cwd=ROOT)
        return
    build_dir = "build/wheel-%d.%d" % tuple(sys.version_info[:2])
    sys.stdout.write("fresh.py: building the package into %s; the first build compiles the C++ (%s), a later "
                     "one only what changed\n" % (build_dir, BUILD_TIME))
    sys.stdout.flush()
    # -v shows the build's own output, the compiler's progress among it.
    subprocess.check_call([VENV_PYTHON, "-m", "pip", "install", "-v", "--no-build-isolation",
                           "-Cbuild-dir=" + build_dir, ".[plot,test]"], cwd=ROOT)
    if sys.argv[1] == "demo":
        cmd = [VENV_PYTHON, os.path.join(ROOT, "examples", "demo.py")]
    else:
        # The suite in parallel, a process a core (pytest-xdist); arguments given may say otherwise.
        cmd = [VENV_PYTHON, "-m", "pytest", "-q", "-n", str(os.cpu_count() or 1)] + (sys.argv[2:] or ["tests"])
    sys.exit(subprocess.call(cmd, cwd=ROOT if sys.argv[1] == "test" else None))


if __name__ == "__main__":
    try:
        main()
    except subprocess.CalledProcessError as e:
        sys.exit(e.returncode)
    except KeyboardInterrupt:
        sys.exit(130)
