#!/usr/bin/env python3
"""qxmsg(1) as a user meets it: installed from the build into a scratch prefix, shown by man
without a warning, and naming every option that the --help of each command that `qxmsg --help`
lists names; a --help that fails or prints no usage fails the test. Exits 77 (skip) where man is
not installed."""
import argparse
import os
import re
import shutil
import subprocess
import sys


def fail(text):
    print('FAIL: ' + text)
    sys.exit(1)


def help_text(qxmsg, arguments, first):
    """What `qxmsg ARGUMENTS` prints, which must succeed and begin with `first`."""
    done = subprocess.run([qxmsg] + arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True)
    shown = ' '.join(['qxmsg'] + arguments)
    if done.returncode or not done.stdout.startswith(first):
        fail("'%s' exited %d and printed %r (standard error %r), not a text that begins %r"
             % (shown, done.returncode, done.stdout[:200], done.stderr[:200], first))
    return done.stdout


def commands(qxmsg):
    """The commands that `qxmsg --help` lists, each once, in its order."""
    usage = help_text(qxmsg, ['--help'], 'usage: qxmsg COMMAND')
    listed = usage.split('\ncommands:\n', 1)[-1].split('\n\n', 1)[0]
    names = []
    for line in listed.splitlines():
        match = re.match(r'  ([a-z]+) ', line)
        if match and match.group(1) not in names:
            names.append(match.group(1))
    if not names:
        fail("'qxmsg --help' lists no commands:\n" + usage)
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', required=True)
    parser.add_argument('--work', required=True)
    parser.add_argument('--qxmsg', required=True)
    args = parser.parse_args()
    if not shutil.which('man'):
        print('man is not installed (scripts/install-deps installs man-db)')
        return 77
    prefix = os.path.join(args.work, 'prefix')
    shutil.rmtree(args.work, ignore_errors=True)
    done = subprocess.run(['cmake', '--install', args.build, '--prefix', prefix],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True)
    if done.returncode:
        fail('cmake --install failed:\n' + done.stdout)
    env = dict(os.environ, MANWIDTH='100', MANPAGER='cat', PAGER='cat', LC_ALL='C.UTF-8')
    env.pop('MANPATH', None)
    mandir = os.path.join(prefix, 'share', 'man')
    system_path = os.pathsep.join(d for d in env.get('PATH', '').split(os.pathsep)
                                  if not d.startswith(args.work))
    # The page as the manual says man finds it: named with -M, through PREFIX/bin on PATH, and
    # through MANPATH with man's own path after it.
    routes = {
        'man -M': (['-M', mandir], {}),
        'PREFIX/bin on PATH': ([], {'PATH': os.path.join(prefix, 'bin') + os.pathsep +
                                    system_path}),
        'MANPATH=PREFIX/share/man:': ([], {'PATH': system_path, 'MANPATH': mandir + ':'}),
    }
    for route, (options, changes) in routes.items():
        shown = subprocess.run(['man', '--warnings'] + options + ['qxmsg'],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               universal_newlines=True, env=dict(env, **changes))
        if shown.returncode or shown.stderr:
            fail('man qxmsg (%s) exited %d: %s' % (route, shown.returncode, shown.stderr))
        page = shown.stdout
        if 'qxmsg - look at framed message streams' not in page:
            fail('the page (%s) has no NAME line:\n%s' % (route, page[:500]))
    for command in commands(args.qxmsg):
        usage = help_text(args.qxmsg, [command, '--help'], 'usage: qxmsg ' + command)
        for option in sorted(set(re.findall(r'(?<![\w-])--[a-z]+', usage))):
            if option not in page:
                fail("'qxmsg %s --help' names %s, the manual page does not" % (command, option))
    print('qxmsg(1) installed under %s/share/man/man1 and shown by man' % prefix)
    return 0


if __name__ == '__main__':
    sys.exit(main())
