#!/usr/bin/env python3
"""Fails when the README's table of the echo service's options and the service's own usage
disagree: an option with a default that the table lacks, gives another default, or that the
service no longer has.

    check_echo_options.py README QXECHO
"""
import re
import subprocess
import sys


def usage_defaults(qxecho):
    """{option and its value's name: default} from `qxecho --help`, for the options that have
    a default (the one in brackets that ends the option's text, which may run on)."""
    usage = subprocess.run([qxecho, "--help"], check=True, capture_output=True,
                           text=True).stdout
    defaults = {}
    option = None
    for line in usage.splitlines():
        start = re.match(r"  (--[a-z-]+(?: [A-Z]+)?)\s", line)
        if start:
            option = start.group(1)
        elif not line.startswith("      "):
            option = None
        default = re.search(r"\((\d+)\)$", line)
        if option and default:
            defaults[option] = default.group(1)
    return defaults


def readme_defaults(readme):
    with open(readme, encoding="utf-8") as f:
        return dict(re.findall(r"^\| `(--[a-z-]+ [A-Z]+)` \| (\d+) \|", f.read(), re.M))


def main(readme, qxecho):
    usage, table = usage_defaults(qxecho), readme_defaults(readme)
    if not usage:
        sys.exit("qxecho --help names no option with a default")
    if usage != table:
        sys.exit("the README's options of the echo service differ from its usage:\n"
                 "  usage:  %s\n  README: %s" % (sorted(usage.items()), sorted(table.items())))


if __name__ == "__main__":
    main(*sys.argv[1:])
