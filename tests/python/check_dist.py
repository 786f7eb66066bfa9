# What the Python build's archives hold, made by the backend of a copy of the tree:
#   - an sdist from a git checkout holds the tracked files the build needs and nothing left in
#     the tree (stray headers, a build folder, a tracked file the build does not read);
#   - an sdist from an unpacked sdist (no git) holds what MANIFEST.in names, and is the same
#     archive, byte for byte: so MANIFEST.in names exactly the files of the first;
#   - two wheels built from two trees at other paths, one from kept objects and one compiled
#     afresh, are the same bytes; their entries carry SOURCE_DATE_EPOCH's time, or without it
#     1980-01-01, and modes 0644, or 0755 for the module.
#   python check_dist.py SOURCE_DIR WORK_DIR
# Runs on Python 2.7 and 3.x; CXX, CXXFLAGS and QXMSG_OBJECT_CACHE pass through to the build.
import os
import shutil
import subprocess
import sys
import tarfile
import time
import zipfile

SOURCE, WORK = sys.argv[1:3]
sys.path.insert(0, os.path.join(SOURCE, 'pybuild'))
import qxmsg_pybuild  # noqa: E402 (found through the path set above)

EPOCH = '1700000000'
STRAYS = ['include/qxmsg/stray.h', 'binding/build/CMakeFiles/gen.h', 'lib/stray.cpp']
TRACKED_UNNEEDED = 'docs/notes.md'


def run(command, cwd=None, env=None):
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               cwd=cwd, env=env)
    output = process.communicate()[0].decode('utf-8', 'replace')
    if process.returncode != 0:
        sys.exit('failed (%d): %s\n%s' % (process.returncode, ' '.join(command), output))
    return output


def write(tree, name, text):
    path = os.path.join(tree, name)
    if not os.path.isdir(os.path.dirname(path)):
        os.makedirs(os.path.dirname(path))
    with open(path, 'w') as out:
        out.write(text)


def call_backend(tree, code, env):
    """Runs code with the backend of tree imported as b, from tree's top; returns its status
    and output. The environment's SOURCE_DATE_EPOCH is replaced by env's."""
    environment = dict(os.environ, PYTHONPATH=os.path.join(tree, 'pybuild'),
                       PYTHONDONTWRITEBYTECODE='1')
    environment.pop('SOURCE_DATE_EPOCH', None)
    environment.update(env)
    process = subprocess.Popen([sys.executable, '-c', 'import qxmsg_pybuild as b\n' + code],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=tree,
                               env=environment)
    output = process.communicate()[0].decode('utf-8', 'replace')
    return process.returncode, output


def hook(tree, code, **env):
    status, output = call_backend(tree, code, env)
    if status != 0:
        sys.exit('the backend failed (%d): %s\n%s' % (status, code, output))
    return output.strip()


def build(kind, tree, out, **env):
    """Builds the `kind` ('sdist' or 'wheel') of tree into out and returns its path."""
    if not os.path.isdir(out):
        os.makedirs(out)
    return os.path.join(out, hook(tree, 'print(b.build_%s(%r))' % (kind, out), **env))


def sdist(tree, out, **env):
    return build('sdist', tree, out, **env)


def unpack(archive, into):
    with tarfile.open(archive) as sdist_file:
        # Newer interpreters want the extraction filter named; older ones have none.
        safe = {'filter': 'data'} if hasattr(tarfile, 'data_filter') else {}
        sdist_file.extractall(into, **safe)
    return os.path.join(into, qxmsg_pybuild.dist_name())


def git_checkout(tree):
    """Makes tree a git checkout of its files and TRACKED_UNNEEDED."""
    write(tree, TRACKED_UNNEEDED, 'tracked, but no part of the build\n')
    git = ['git', '-c', 'user.name=check', '-c', 'user.email=check@localhost', '-c',
           'commit.gpgsign=false']
    run(git + ['init', '-q'], cwd=tree)
    run(git + ['add', '-A'], cwd=tree)
    run(git + ['commit', '-q', '-m', 'fixture'], cwd=tree)
    return sorted(run(['git', 'ls-files'], cwd=tree).split())


def members(archive):
    with tarfile.open(archive) as sdist_file:
        entries = sdist_file.getmembers()
    top = qxmsg_pybuild.dist_name() + '/'
    wrong = [entry.name for entry in entries if entry.mtime != int(EPOCH) or entry.uid or
             entry.gid or entry.uname or entry.gname or entry.mode != 0o644]
    if wrong:
        sys.exit('sdist entries with other times, owners or modes: %s' % wrong)
    return sorted(entry.name[len(top):] for entry in entries if entry.name != top + 'PKG-INFO')


def read_bytes(path):
    with open(path, 'rb') as data:
        return data.read()


def check_sdists(checkout):
    tracked = git_checkout(checkout)
    for stray in STRAYS:
        write(checkout, stray, '/* left in the tree */\n')
    from_git = sdist(checkout, os.path.join(WORK, 'sdist-git'), SOURCE_DATE_EPOCH=EPOCH)
    expected = [name for name in tracked if name != TRACKED_UNNEEDED]
    if members(from_git) != expected:
        sys.exit('sdist of a git checkout: %s, expected the tracked files %s'
                 % (members(from_git), expected))

    elsewhere = unpack(from_git, os.path.join(WORK, 'elsewhere'))
    for stray in STRAYS:
        write(elsewhere, stray, '/* left in the tree */\n')
    from_manifest = sdist(elsewhere, os.path.join(WORK, 'sdist-manifest'),
                          SOURCE_DATE_EPOCH=EPOCH)
    if read_bytes(from_manifest) != read_bytes(from_git):
        named, tracked = set(members(from_manifest)), set(members(from_git))
        sys.exit('the sdist from MANIFEST.in differs from the one of the checkout; MANIFEST.in '
                 'lacks %s and names more: %s' % (sorted(tracked - named), sorted(named - tracked)))
    return elsewhere


def wheel(tree, out, **env):
    return build('wheel', tree, out, **env)


def check_entries(path, date_time):
    with zipfile.ZipFile(path) as archive:
        entries = archive.infolist()
    module = qxmsg_pybuild.module_file_name()
    for entry in entries:
        mode = 0o100755 if entry.filename == module else 0o100644
        if (entry.date_time, entry.external_attr >> 16, entry.create_system) != \
                (date_time, mode, 3):
            sys.exit('%s: %s has time %s, mode %o, system %d; expected %s, mode %o, Unix'
                     % (path, entry.filename, entry.date_time, entry.external_attr >> 16,
                        entry.create_system, date_time, mode))


def check_wheels(checkout, elsewhere):
    kept = wheel(checkout, os.path.join(WORK, 'wheel-kept'), SOURCE_DATE_EPOCH=EPOCH)
    fresh = wheel(elsewhere, os.path.join(WORK, 'wheel-fresh'), SOURCE_DATE_EPOCH=EPOCH,
                  QXMSG_OBJECT_CACHE='')
    if read_bytes(kept) != read_bytes(fresh):
        sys.exit('two builds of one tree gave different wheels: %s and %s' % (kept, fresh))
    check_entries(kept, time.gmtime(int(EPOCH))[:6])
    check_entries(wheel(checkout, os.path.join(WORK, 'wheel-undated')), (1980, 1, 1, 0, 0, 0))


def check_bad_epoch(tree):
    # A time that is not a number of seconds stops the build rather than be ignored.
    status, output = call_backend(tree, 'b.build_sdist(%r)' % WORK, {'SOURCE_DATE_EPOCH': 'soon'})
    if status == 0 or "SOURCE_DATE_EPOCH is not a number of seconds: 'soon'" not in output:
        sys.exit('SOURCE_DATE_EPOCH=soon: status %d\n%s' % (status, output))


def main():
    if os.path.isdir(WORK):
        shutil.rmtree(WORK)
    os.makedirs(WORK)
    checkout = unpack(os.path.join(WORK, qxmsg_pybuild.build_sdist(WORK)),
                      os.path.join(WORK, 'checkout'))
    os.remove(os.path.join(checkout, 'PKG-INFO'))  # made by each sdist, not kept in a checkout
    elsewhere = check_sdists(checkout)
    check_bad_epoch(elsewhere)
    check_wheels(checkout, elsewhere)


if __name__ == '__main__':
    main()
