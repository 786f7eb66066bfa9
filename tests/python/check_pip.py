# Installs the module the ways Python users do, with the pip that the interpreter running this
# script ships, offline, and checks what each route leaves behind:
#   - the README's command for every pip (PYTHONPATH=pybuild ... --no-build-isolation .);
#   - plain `pip install .` and `pip install --no-build-isolation .` from pip 20 on;
#   - `pip install --editable .` from pip 21.3 on, and its refusal by older pips;
#   - `pip wheel .`, then the wheel with --no-index into a fresh environment.
# After each install the module imports beside its stubs and passes its tests, exports only its
# entry, `pip show` and `pip list` report the distribution and list the stub-only package,
# mypy finds the stubs (check_types.py, run by the interpreter that QXMSG_MYPY names), and
# `pip uninstall` removes it all.
#   python check_pip.py SOURCE_DIR WORK_DIR VERSION ENTRY
# Runs on Python 2.7 and 3.x; CXX and QXMSG_OBJECT_CACHE pass through to the build.
import glob
import os
import shutil
import subprocess
import sys
import tarfile
import zipfile

SOURCE, WORK, VERSION, ENTRY = sys.argv[1:5]
sys.path.insert(0, os.path.join(SOURCE, 'pybuild'))
import qxmsg_pybuild  # noqa: E402 (found through the path set above)

PIP_VERSION = tuple(int(part) for part in
                    __import__('pip').__version__.split('.')[:2])
README_ROUTE = ['--no-build-isolation', '.']
STUBS = qxmsg_pybuild.description()['module']['installed_stubs']
MYPY = os.environ.get('QXMSG_MYPY')


def run(command, env=None, cwd=None, fails=False):
    """The command's output; it must succeed, or with `fails` fail."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               env=env, cwd=cwd)
    output = process.communicate()[0].decode('utf-8', 'replace')
    if (process.returncode != 0) != fails:
        sys.exit('%s (%d): %s\n%s' % ('succeeded' if fails else 'failed', process.returncode,
                                       ' '.join(command), output))
    return output


def base_environment():
    env = dict(os.environ, PIP_NO_INDEX='1', PIP_DISABLE_PIP_VERSION_CHECK='1',
               PYTHONDONTWRITEBYTECODE='1')
    for name in ('PIP_FIND_LINKS', 'PYTHONPATH', 'PYTHONHOME', 'PIP_USER'):
        env.pop(name, None)
    return env


class Environment(object):
    """A fresh place to install into: a virtual environment, for Python 2 made offline as the
    README says (Debian's virtualenv command, no seed packages, the interpreter's own pip seen
    through its site folder), or without virtualenv a private user site."""

    def __init__(self, name):
        self.root = os.path.join(WORK, name)
        self.env = base_environment()
        self.user = []
        self.python = os.path.join(self.root, 'bin', 'python')
        if sys.version_info[0] >= 3:
            # The interpreter's own pip, seen through its site folder: the pip that ensurepip
            # would copy in, without the seconds that copying and compiling it take.
            run([sys.executable, '-m', 'venv', '--without-pip', '--system-site-packages',
                 self.root])
            self.env['PYTHONNOUSERSITE'] = '1'
        elif find_command('virtualenv'):
            run([find_command('virtualenv'), '--no-seed', '--system-site-packages', '-p',
                 sys.executable, self.root])
        elif has_module('virtualenv'):
            run([sys.executable, '-m', 'virtualenv', '--no-download', self.root])
        else:
            self.python = sys.executable
            self.env['PYTHONUSERBASE'] = self.root
            self.user = ['--user']

    def pip(self, *arguments, **extra):
        fails = extra.pop('fails', False)
        env = dict(self.env, **extra)
        user = self.user if arguments[0] == 'install' else []
        return run([self.python, '-m', 'pip'] + list(arguments[:1]) + user + list(arguments[1:]),
                   env=env, cwd=os.path.join(WORK, 'src'), fails=fails)

    def site(self):
        code = 'import QXMsgv14_0, os; print(os.path.dirname(QXMsgv14_0.__file__))'
        return run([self.python, '-c', code], env=self.env).strip()

    def site_packages(self):
        code = ('import site; print(site.getusersitepackages())' if self.user else
                'import sysconfig; print(sysconfig.get_path("platlib"))')
        return run([self.python, '-c', code], env=self.env).strip()


def find_command(name):
    """The command's path on PATH, or None (Python 2 has no shutil.which)."""
    for folder in os.environ.get('PATH', '').split(os.pathsep):
        path = os.path.join(folder, name)
        if os.access(path, os.X_OK) and not os.path.isdir(path):
            return path
    return None


def has_module(name):
    with open(os.devnull, 'w') as quiet:
        return subprocess.call([sys.executable, '-c', 'import ' + name], stderr=quiet) == 0


def unpack_sdist():
    """The sources pip builds from are the backend's sdist, so that the build shows it needs
    nothing else (and the checkout stays clean of pip's and setuptools' leftovers)."""
    archive = os.path.join(WORK, qxmsg_pybuild.build_sdist(WORK))
    with tarfile.open(archive) as sdist:
        # Newer interpreters want the extraction filter named; older ones have none.
        safe = {'filter': 'data'} if hasattr(tarfile, 'data_filter') else {}
        sdist.extractall(WORK, **safe)
    os.rename(os.path.join(WORK, qxmsg_pybuild.dist_name()), os.path.join(WORK, 'src'))


def check_installed(where, route, editable=False):
    """An editable install leaves the module in the tree, where the .pth file it records
    points, and its uninstall takes only what it recorded."""
    site = where.site()
    if editable and not site.startswith(os.path.join(WORK, 'src', 'build-python') + os.sep):
        sys.exit('%s: the module is not the one built in the tree: %s' % (route, site))
    recorded = ['__editable__.qxmsg-%s.pth' % VERSION] if editable else STUBS
    module = os.path.join(site, qxmsg_pybuild.module_file_name())
    for name in [qxmsg_pybuild.module_file_name()] + STUBS:
        if not os.path.isfile(os.path.join(site, name)):
            sys.exit('%s: %s is missing in %s' % (route, name, site))
    symbols = [line.split()[-1] for line in
               run(['nm', '-D', '--defined-only', module]).splitlines() if line.strip()]
    if symbols != [ENTRY]:
        sys.exit('%s: the module exports %s, not only %s' % (route, symbols, ENTRY))
    run([where.python, '-m', 'unittest', 'discover', '-s', os.path.join(SOURCE, 'tests', 'python'),
         '-p', 'test_module.py'], env=where.env)

    shown = where.pip('show', 'qxmsg')
    expected = ['Name: qxmsg', 'Version: ' + VERSION, 'License: MIT',
                'Summary: ' + qxmsg_pybuild.metadata()['summary']]
    missing = [line for line in expected if line not in shown.splitlines()]
    if missing:
        sys.exit('%s: pip show lacks %s:\n%s' % (route, missing, shown))
    listed = [line.strip() for line in where.pip('show', '--files', 'qxmsg').splitlines()]
    if [name for name in recorded if name not in listed]:
        sys.exit('%s: the installed files lack %s:\n%s' % (route, recorded, listed))
    # mypy queries an interpreter by a script that needs Python 3.7 or later.
    if MYPY and sys.version_info >= (3, 7):
        run([MYPY, os.path.join(SOURCE, 'tests', 'python', 'check_types.py'), where.python,
             WORK], env=where.env)
    if 'qxmsg==' + VERSION not in where.pip('list', '--format=freeze').split():
        sys.exit('%s: pip list does not list qxmsg %s' % (route, VERSION))

    site_packages = where.site_packages()
    where.pip('uninstall', '--yes', 'qxmsg')
    left = glob.glob(os.path.join(site_packages, '*qxmsg-*'))
    if not editable:
        left += glob.glob(os.path.join(site, 'QXMsgv14_0*'))
    if left:
        sys.exit('%s: pip uninstall left %s' % (route, left))
    run([where.python, '-c', 'import QXMsgv14_0'], env=where.env, fails=True)


def check_editable(where):
    """pip 21.3 on builds editable installs through the backend; older pips run `setup.py
    develop`, which refuses with the sentence that says what to do."""
    if PIP_VERSION >= (21, 3):
        where.pip('install', '--editable', '.')
        check_installed(where, 'pip install --editable .', editable=True)
        return
    output = where.pip('install', '--no-build-isolation', '--editable', '.',
                       PYTHONPATH='pybuild', fails=True)
    if qxmsg_pybuild.EDITABLE_NEEDS_PEP_660 not in output:
        sys.exit('pip %s: the editable install did not say why it failed:\n%s'
                 % (PIP_VERSION, output))


def check_wheel_metadata(wheel):
    expected_name = 'qxmsg-%s-%s.whl' % (VERSION, qxmsg_pybuild.wheel_tag())
    if os.path.basename(wheel) != expected_name:
        sys.exit('wheel %s, expected %s' % (os.path.basename(wheel), expected_name))
    with zipfile.ZipFile(wheel) as archive:
        metadata = archive.read('qxmsg-%s.dist-info/METADATA' % VERSION).decode('utf-8')
    head, body = metadata.split('\n\n', 1)
    fields = head.splitlines()
    expected = ['Name: qxmsg', 'Version: ' + VERSION, 'License: MIT',
                'Classifier: Programming Language :: Python :: %d.%d' % sys.version_info[:2],
                'Description-Content-Type: text/markdown']
    missing = [line for line in expected if line not in fields]
    missing += [] if any(line.startswith('Requires-Python: >=2.7') for line in fields) else \
        ['Requires-Python']
    if missing:
        sys.exit('wheel METADATA lacks %s:\n%s' % (missing, head))
    with open(os.path.join(SOURCE, 'README.md'), 'rb') as readme:
        if body.encode('utf-8') != readme.read():
            sys.exit('wheel METADATA: the long description is not the README')


def main():
    if os.path.isdir(WORK):
        shutil.rmtree(WORK)
    os.makedirs(WORK)
    unpack_sdist()
    where = Environment('env')
    # From pip 20 on, the README's command is `pip install --no-build-isolation .` with a
    # PYTHONPATH that pip does not need.
    where.pip('install', *README_ROUTE, PYTHONPATH='pybuild')
    check_installed(where, 'README command')
    if PIP_VERSION >= (20, 0):
        where.pip('install', '.')
        check_installed(where, 'pip install .')

    wheels = os.path.join(WORK, 'wheels')
    if PIP_VERSION >= (20, 0):
        where.pip('wheel', '--wheel-dir', wheels, '.')
    else:
        where.pip('wheel', '--wheel-dir', wheels, *README_ROUTE, PYTHONPATH='pybuild')
    built = glob.glob(os.path.join(wheels, '*.whl'))
    if len(built) != 1:
        sys.exit('pip wheel made %s' % built)
    check_wheel_metadata(built[0])
    fresh = Environment('wheel-env')
    fresh.pip('install', '--no-index', built[0])
    check_installed(fresh, 'the wheel')
    # Last: an old pip's attempt leaves setuptools' metadata in the tree, which pip run from
    # there would take for an installed distribution.
    check_editable(where)


if __name__ == '__main__':
    main()
