#!/usr/bin/env python3
"""qxmsg(1) as a user meets it: installed from the build into a scratch prefix, shown by man
without a warning, and naming every option that each command's --help names. Exits 77 (skip)
where man is not installed."""
import argparse
import os
import re
import shutil
import subprocess
import sys


def fail(text):
    print('FAIL: ' + text)
    sys.exit(1)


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
    shown = subprocess.run(['man', '--warnings', '-M', os.path.join(prefix, 'share', 'man'),
                            'qxmsg'], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           universal_newlines=True, env=env)
    if shown.returncode or shown.stderr:
        fail('man qxmsg exited %d: %s' % (shown.returncode, shown.stderr))
    page = shown.stdout
    if 'qxmsg - look at framed message streams' not in page:
        fail('the page has no NAME line:\n' + page[:500])
    for command in ('dump', 'stats', 'pack', 'hex'):
        usage = subprocess.run([args.qxmsg, command, '--help'], stdout=subprocess.PIPE,
                               universal_newlines=True).stdout
        for option in sorted(set(re.findall(r'(?<![\w-])--[a-z]+', usage))):
            if option not in page:
                fail("'qxmsg %s --help' names %s, the manual page does not" % (command, option))
    print('qxmsg(1) installed under %s/share/man/man1 and shown by man' % prefix)
    return 0


if __name__ == '__main__':
    sys.exit(main())
