# Prints what the build needs to know about the interpreter that runs this script, one value a
# line: version, major version, executable, include directory, module file suffix, shared
# interpreter library (empty when there is none), and the module folder relative to the
# install prefix given as the argument. With `site PREFIX`, prints the module folder alone (for
# the install, which finds it again under the prefix it installs into).
# Exits with status 1 for an interpreter other than CPython. Runs on Python 2.7 and 3.x.
import os
import platform
import site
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


def platlibs(variables):
    """The platlib folder of each of the interpreter's sysconfig schemes, in scheme order."""
    folders = []
    for scheme in sysconfig.get_scheme_names():
        try:
            folders.append(os.path.realpath(sysconfig.get_path('platlib', scheme, variables)))
        except (KeyError, AttributeError):
            pass  # a scheme of another platform, or one that needs more variables
    return folders


def module_folder(prefix):
    """Where the interpreter looks for modules under prefix, relative to it: a folder of its
    search path that one of its sysconfig schemes names for that prefix (a virtual
    environment's site-packages, Debian's /usr/lib/python3/dist-packages), else one that a
    scheme names under it by its own defaults (Debian's dist-packages under /usr/local). The
    site folders it would search once they exist come after its actual search path. When it
    searches none, the folder its posix_prefix scheme names for prefix."""
    prefix = os.path.realpath(prefix)
    under = prefix.rstrip(os.sep) + os.sep
    site_folders = site.getsitepackages() if hasattr(site, 'getsitepackages') else []
    for searched in (sys.path, site_folders):  # virtualenv's Python 2 site lacks the latter
        searched = [os.path.realpath(folder) for folder in searched]
        for named in (platlibs({'base': prefix, 'platbase': prefix}), platlibs(None)):
            for folder in named:
                if folder in searched and folder.startswith(under):
                    return os.path.relpath(folder, prefix)
    path = sysconfig.get_path('platlib', 'posix_prefix', {'base': prefix, 'platbase': prefix})
    return os.path.relpath(path, prefix)


if platform.python_implementation() != 'CPython':
    sys.exit(1)
if sys.argv[1:2] == ['site']:
    print(module_folder(sys.argv[2]))
    sys.exit(0)
print('.'.join(str(part) for part in sys.version_info[:3]))
print(sys.version_info[0])
print(os.path.realpath(sys.executable))
print(sysconfig.get_path('include'))
print(config('EXT_SUFFIX') or config('SO'))
print(shared_library())
print(module_folder(sys.argv[1]))
