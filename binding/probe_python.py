# Prints what the build needs to know about the interpreter that runs this script, one value a
# line: version, major version, executable, include directory, module file suffix, shared
# interpreter library (empty when there is none), site-packages relative to the prefix.
# Exits with status 1 for an interpreter other than CPython. Runs on Python 2.7 and 3.x.
import os
import platform
import sys
import sysconfig


def config(name):
    return sysconfig.get_config_var(name) or ''


def shared_library():
    if not config('Py_ENABLE_SHARED'):
        return ''
    libdir = config('LIBDIR')
    for folder in (libdir, os.path.join(libdir, config('MULTIARCH')), config('LIBPL')):
        path = os.path.join(folder, config('LDLIBRARY'))
        if os.path.isfile(path):
            return path
    return ''


def site_packages():
    prefix = '/prefix'
    path = sysconfig.get_path('platlib', 'posix_prefix', {'base': prefix, 'platbase': prefix})
    return os.path.relpath(path, prefix)


if platform.python_implementation() != 'CPython':
    sys.exit(1)
print('.'.join(str(part) for part in sys.version_info[:3]))
print(sys.version_info[0])
print(os.path.realpath(sys.executable))
print(sysconfig.get_path('include'))
print(config('EXT_SUFFIX') or config('SO'))
print(shared_library())
print(site_packages())
