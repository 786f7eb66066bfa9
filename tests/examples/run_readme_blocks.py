#!/usr/bin/env python3
"""Runs the README's shell blocks in order, as a reader pastes them into one shell, in a fresh
copy of the tree: every block must work as written, and no folder that an earlier block left
may change what a later one does. A line that says `# prints: TEXT` must print TEXT.

    run_readme_blocks.py SOURCE_DIR WORK_DIR

HOME is a folder of the work directory, so that `$HOME/qxmsg` lands there. The few blocks that
cannot run here, and the few lines that must not, are named in the tables below with the
reason; a name that matches no block fails the run, so that the tables follow the README. A
block that needs a program this machine lacks (scripts/install-deps installs them all) is
skipped and named. pip is kept off the network (PIP_NO_INDEX), as the README says it needs
none; `nproc` answers at most QXTEST_JOBS (8), so that the builds share the machine.
"""
import os
import re
import shutil
import subprocess
import sys
import time

# Blocks not run, by a text that only that block holds.
SKIPPED = {
    "scripts/install-deps && scripts/test": "installs packages and runs the whole suite, "
    "of which this test is one",
    "ctest --test-dir build -L '^death$'": "runs parts of the suite in the folder that "
    "\"Building by hand\" makes later",
    "cc app.c $(pkg-config --cflags --libs qxmsg-static)": "app.c is the reader's program",
    "cc app.c $(pkg-config --cflags --libs qxmsg) -Wl,-rpath": "app.c is the reader's program",
    "tshark -X lua_script:": "needs a capture of the reader's own",
}
# Lines run otherwise: the text, what runs instead, and why.
REPLACED = [
    ('ctest --test-dir build -j"$(nproc)"', "ctest --test-dir build -N",
     "the whole suite, of which this test is one, is only listed"),
    ("/opt/qxmsg", '"$HOME/opt/qxmsg"', "nothing is installed outside the work folder"),
    ("qxmsg dump sample.qx", "qxmsg dump sample.qx || test $? -eq 1",
     "status 1 says the sample holds a broken frame and a partial message, as it does"),
]
# Programs that blocks need, by a text of the block that shows the need.
NEEDS = [
    ("pyenv root", "pyenv"),
    ("virtualenv ", "virtualenv"),
    ("socat ", "socat"),
    ("abi_baseline", "abidw"),
]

BLOCK = re.compile(r"^```sh\n(.*?)^```$", re.M | re.S)
PRINTS = re.compile(r"#\s*prints:\s*(.+?)\s*$", re.M)


def copy_tree(source, dest):
    """Copies the files a clone of the tree has: the tracked ones and the new ones git does not
    ignore (so that a change not yet committed is tested too). Returns their names."""
    listed = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], check=True, capture_output=True).stdout
    names = set()
    for name in sorted(set(listed.decode().split("\0")) - {""}):
        path = os.path.join(source, name)
        if os.path.isfile(path) and not os.path.islink(path):
            os.makedirs(os.path.dirname(os.path.join(dest, name)), exist_ok=True)
            shutil.copy2(path, os.path.join(dest, name))
            names.add(name)
    return names


def left_untracked(source, tree, names):
    """What the blocks left in the tree that .gitignore does not cover, as `git status` would
    show it: a new folder whole, a new file in a folder of the tree by name."""
    folders = set()
    for name in names:
        while name:
            name = os.path.dirname(name)
            folders.add(name)
    found = []
    for top, dirs, files in os.walk(tree):
        here = "" if top == tree else os.path.relpath(top, tree)
        new = [os.path.join(here, d) + "/" for d in dirs if os.path.join(here, d) not in folders]
        new += [os.path.join(here, f) for f in files if os.path.join(here, f) not in names]
        dirs[:] = [d for d in dirs if os.path.join(here, d) in folders]
        if new:
            checked = subprocess.run(["git", "-C", source, "check-ignore", "--no-index", "-v",
                                      "-n", "--stdin"], input="\n".join(new) + "\n",
                                     capture_output=True, text=True).stdout
            found += [line.split("\t", 1)[1] for line in checked.splitlines()
                      if line.startswith("::")]
    return sorted(found)


def missing_program(block):
    for text, program in NEEDS:
        if text in block and not shutil.which(program):
            return program
    if "-m mypy" in block and subprocess.run(["/usr/bin/python3", "-c", "import mypy"],
                                             capture_output=True).returncode != 0:
        return "Debian's python3-mypy"
    return None


def plan(readme):
    """The blocks in order, each as (line, text to run or None, note)."""
    used = set()
    steps = []
    for match in BLOCK.finditer(readme):
        text = match.group(1)
        line = readme.count("\n", 0, match.start()) + 1
        skip = [key for key in SKIPPED if key in text]
        used.update(skip)
        if skip:
            steps.append((line, None, "skipped: " + SKIPPED[skip[0]]))
            continue
        notes = []
        for old, new, why in REPLACED:
            if old in text:
                used.add(old)
                text = text.replace(old, new)
                notes.append("%s -> %s (%s)" % (old, new, why))
        program = missing_program(text)
        if program:
            steps.append((line, None, "skipped: needs %s, which this machine lacks" % program))
            continue
        steps.append((line, text, "; ".join(notes)))
    stale = [key for key in list(SKIPPED) + [old for old, _, _ in REPLACED] if key not in used]
    if stale:
        sys.exit("README test: no README block holds %s any more" % stale)
    return steps


def script(steps):
    """One shell for every block, as a reader pastes them: a command that fails stops it."""
    # A background program that a failed block leaves would hold the output open.
    lines = ["set -o pipefail -E",
             "trap 'echo \"::: failed (status $?): $BASH_COMMAND\" >&2; "
             "jobs -p | xargs -r kill 2>/dev/null; exit 1' ERR"]
    for number, (line, text, _) in enumerate(steps):
        if text is not None:
            lines += ["echo \"::: block %d $SECONDS\"" % number, text]
    lines += ["jobs -p | xargs -r kill 2>/dev/null || true", "echo ::: end"]
    return "\n".join(lines) + "\n"


def main(source, work):
    if subprocess.run(["git", "-C", source, "rev-parse"], capture_output=True).returncode:
        print("%s is not a git checkout: the README test is skipped" % source)
        sys.exit(77)
    shutil.rmtree(work, ignore_errors=True)
    tree, home, tools = (os.path.join(work, name) for name in ("tree", "home", "tools"))
    os.makedirs(home)
    os.makedirs(tools)
    names = copy_tree(source, tree)
    jobs = min(os.cpu_count() or 1, int(os.environ.get("QXTEST_JOBS", "8")))
    with open(os.path.join(tools, "nproc"), "w") as f:
        f.write("#!/bin/sh\necho %d\n" % jobs)
    os.chmod(os.path.join(tools, "nproc"), 0o755)

    with open(os.path.join(tree, "README.md"), encoding="utf-8") as f:
        steps = plan(f.read())
    for line, text, note in steps:
        if note:
            print("README.md:%d: %s" % (line, note))
    env = dict(os.environ, HOME=home, PATH=tools + os.pathsep + os.environ["PATH"],
               PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
               QXMSG_OBJECT_CACHE=os.path.join(work, "object-cache"))
    for variable in ("PKG_CONFIG_PATH", "CMAKE_PREFIX_PATH", "PYTHONPATH", "VIRTUAL_ENV"):
        env.pop(variable, None)

    started = time.monotonic()
    run = subprocess.run(["bash", "-c", script(steps)], cwd=tree, env=env,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT)
    output = run.stdout.decode("utf-8", "replace")
    print("the blocks took %.0f s" % (time.monotonic() - started))
    pieces = re.split(r"^::: block (\d+) (\d+)\n", output, flags=re.M)
    said = {int(pieces[k]): pieces[k + 2] for k in range(1, len(pieces) - 2, 3)}
    began = [(int(pieces[k]), int(pieces[k + 1])) for k in range(1, len(pieces) - 2, 3)]
    ended = [at for _, at in began[1:]] + [int(time.monotonic() - started)]
    for (number, at), end in zip(began, ended):
        print("README.md:%d: ran in %d s" % (steps[number][0], end - at))
    failures = []
    if run.returncode != 0 or "::: end" not in output:
        failures.append("the blocks stopped (status %d)" % run.returncode)
    for number, (line, text, _) in enumerate(steps):
        for expected in PRINTS.findall(text or ""):
            if number in said and expected not in said[number]:
                failures.append("README.md:%d: the block does not print %r" % (line, expected))
    untracked = left_untracked(source, tree, names)
    if untracked:
        failures.append("the blocks leave files that .gitignore does not cover: %s" % untracked)
    if failures:
        sys.exit("%s\n--- the last of what the blocks printed:\n%s\n%s"
                 % ("\n".join(failures), output[-6000:], "\n".join(failures)))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
