# Builds the Python module QXMsgv14_0 for the interpreter that runs pip (`pip install .`, or
# offline `pip install --no-build-isolation .`), on CPython 2.7 and 3.x.
#
# The library is compiled into the module from the same source list that CMake builds it from
# (lib/sources.txt), with the binding's sources from binding/. The module exports only its
# entry: everything else is hidden, and a linker version script hides the library's QX_API
# functions too, so two modules in one process cannot bind to each other's copy.
import base64
import glob
import hashlib
import os
import re
import shutil
import sys
import sysconfig
import zipfile

from setuptools import Command, Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ENTRY = 'initQXMsgv14_0' if sys.version_info[0] == 2 else 'PyInit_QXMsgv14_0'


def project_version():
    with open(os.path.join(HERE, 'CMakeLists.txt')) as cmake:
        return re.search(r'project\(qxmsg VERSION ([0-9.]+)', cmake.read()).group(1)


def library_sources():
    with open(os.path.join(HERE, 'lib', 'sources.txt')) as listing:
        return [line.strip() for line in listing if line.strip()]


def binding_sources():
    return sorted(os.path.relpath(path, HERE)
                  for path in glob.glob(os.path.join(HERE, 'binding', '*.cpp')))


class BuildModule(build_ext):
    """Writes the export list before compiling."""

    def build_extensions(self):
        if not os.path.isdir(self.build_temp):
            os.makedirs(self.build_temp)
        exports = os.path.join(self.build_temp, 'exports.map')
        with open(exports, 'w') as script:
            script.write('{\n  global: %s;\n  local: *;\n};\n' % ENTRY)
        # The interpreter's flags are for C; this one only makes the C++ compiler complain.
        if '-Wstrict-prototypes' in self.compiler.compiler_so:
            self.compiler.compiler_so.remove('-Wstrict-prototypes')
        for ext in self.extensions:
            ext.extra_link_args.append('-Wl,--version-script=' + exports)
        build_ext.build_extensions(self)


def wheel_tag():
    python = 'cp%d%d' % sys.version_info[:2]
    abi = python + ('mu' if sys.version_info[0] == 2 and sys.maxunicode > 0xffff else '')
    return '%s-%s-%s' % (python, abi, re.sub('[-.]', '_', sysconfig.get_platform()))


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b'=')
    return '%s,sha256=%s,%d\n' % (name, digest.decode('ascii'), len(data))


class BdistWheel(Command):
    """A plain wheel of the module, for a pip that wants a wheel where the `wheel` package is
    missing: offline, `pip install --no-build-isolation .` cannot fetch it."""

    description = 'build a wheel of the module'
    user_options = [('dist-dir=', 'd', 'folder for the wheel')]

    def initialize_options(self):
        self.dist_dir = None

    def finalize_options(self):
        self.dist_dir = self.dist_dir or 'dist'

    def egg2dist(self, egg_info, dist_info):
        """Turns setuptools' metadata into the wheel's (pip's metadata step calls this)."""
        if not os.path.isdir(dist_info):
            os.makedirs(dist_info)
        shutil.copy(os.path.join(egg_info, 'PKG-INFO'), os.path.join(dist_info, 'METADATA'))

    def run(self):
        self.run_command('egg_info')
        self.run_command('build_ext')
        egg_info = self.get_finalized_command('egg_info').egg_info
        name = '%s-%s' % (self.distribution.get_name(), self.distribution.get_version())
        dist_info = name + '.dist-info'
        with open(os.path.join(egg_info, 'PKG-INFO'), 'rb') as pkg_info:
            files = [(dist_info + '/METADATA', pkg_info.read())]
        files.append((dist_info + '/WHEEL', ('Wheel-Version: 1.0\nGenerator: qxmsg setup.py\n'
                                             'Root-Is-Purelib: false\nTag: %s\n'
                                             % wheel_tag()).encode('ascii')))
        for built in self.get_finalized_command('build_ext').get_outputs():
            with open(built, 'rb') as module_file:
                files.insert(0, (os.path.basename(built), module_file.read()))
        record = ''.join(record_line(path, data) for path, data in files)
        files.append((dist_info + '/RECORD', (record + dist_info + '/RECORD,,\n').encode()))
        if not os.path.isdir(self.dist_dir):
            os.makedirs(self.dist_dir)
        wheel = os.path.join(self.dist_dir, '%s-%s.whl' % (name, wheel_tag()))
        with zipfile.ZipFile(wheel, 'w', zipfile.ZIP_DEFLATED) as archive:
            for path, data in files:
                archive.writestr(path, data)


def wheel_command_available():
    for module in ('wheel.bdist_wheel', 'setuptools.command.bdist_wheel'):
        try:
            __import__(module)
            return True
        except ImportError:
            pass
    return False


commands = {'build_ext': BuildModule}
if not wheel_command_available():
    commands['bdist_wheel'] = BdistWheel

module = Extension(
    'QXMsgv14_0',
    sources=library_sources() + binding_sources(),
    include_dirs=[os.path.join(HERE, 'include'), os.path.join(HERE, 'binding')],
    language='c++',
    extra_compile_args=['-std=c++20', '-fvisibility=hidden', '-fvisibility-inlines-hidden'],
    extra_link_args=[],
)

setup(
    name='qxmsg',
    version=project_version(),
    description='The message module QXMsgv14_0 and its runtime library',
    ext_modules=[module],
    cmdclass=commands,
    zip_safe=False,
)
