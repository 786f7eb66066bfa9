# Checks that mypy finds the module's stubs where an install put them for an interpreter, as
# type checkers look for them: with no MYPYPATH and nothing beside the checked file, it must
# reveal newMsg's type from the stubs and report a deliberate type error.
#   python-with-mypy check_types.py PYTHON WORK_DIR
import os
import re
import subprocess
import sys

PYTHON, WORK = sys.argv[1:3]
CHECKED = '''import QXMsgv14_0
reveal_type(QXMsgv14_0.newMsg)
QXMsgv14_0.newMsg(5).cmd() + "five"
'''
EXPECTED = [r'checked\.py:2: note: Revealed type is "def \(id: builtins\.int\) -> QXMsgv14_0\.QXMsg"',
            r'checked\.py:3: error: Unsupported operand types for \+ \("int" and "str"\)']


def main():
    folder = os.path.join(WORK, 'typed')
    if not os.path.isdir(folder):
        os.makedirs(folder)
    with open(os.path.join(folder, 'checked.py'), 'w') as checked:
        checked.write(CHECKED)
    env = dict(os.environ)
    env.pop('MYPYPATH', None)
    # mypy runs a script of its own with PYTHON, whose folder (holding mypy's types.py) must
    # not come first on that interpreter's path.
    env['PYTHONSAFEPATH'] = '1'
    # The stubs are the same for every interpreter; mypy reads them as its own version's.
    command = [sys.executable, '-m', 'mypy', '--python-executable', PYTHON,
               '--python-version', '%d.%d' % sys.version_info[:2],
               '--cache-dir', os.path.join(WORK, 'mypy-cache'), 'checked.py']
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               cwd=folder, env=env)
    output = process.communicate()[0].decode('utf-8', 'replace')
    missing = [line for line in EXPECTED if not re.search(line, output)]
    if process.returncode != 1 or missing:
        sys.exit('mypy for %s (status %d) lacks %s:\n%s'
                 % (PYTHON, process.returncode, missing, output))


if __name__ == '__main__':
    main()
