# The Python build of the module QXMsgv14_0: a build backend (PEP 517, and PEP 660's editable
# installs) that needs nothing but the interpreter and a C++ compiler, and the code that
# setup.py and CMake's install call on. It runs on Python 2.7 and 3.x.
#
# The module is compiled as CMake compiles it, from build.json: the library's sources compiled
# into the module, the same standard, options and warnings, and the same export list, so that
# the module exports only its entry and cannot bind to another module's copy of the library.
#
# Environment: CXX names the compiler (default: the one the interpreter was built with) and
# CXXFLAGS adds to its options (-Werror, say); QXMSG_BUILD_JOBS caps parallel compiles;
# QXMSG_OBJECT_CACHE names a folder where objects are kept by a digest of their command and
# inputs, so that repeated builds compile nothing twice.
import ast
import base64
import gzip
import hashlib
import io
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAJOR = str(sys.version_info[0])


def root_path(relative):
    return os.path.join(ROOT, *relative.split('/'))


def read_text(relative):
    with io.open(root_path(relative), encoding='utf-8') as source:
        return source.read()


def description():
    return json.loads(read_text('build.json'))


# --- Metadata --------------------------------------------------------------------------------

def project_version():
    return re.search(r'project\(qxmsg VERSION ([0-9.]+)', read_text('CMakeLists.txt')).group(1)


def toml_value(text):
    """A value of the TOML subset pyproject.toml uses: strings, arrays of strings and inline
    tables of strings (whose string syntax Python's literals share)."""
    if text.startswith('{'):
        return dict((key, ast.literal_eval(value)) for key, value in
                    re.findall(r'([A-Za-z0-9_-]+)\s*=\s*("(?:[^"\\]|\\.)*")', text))
    return ast.literal_eval(text)


def project_table():
    """The [project] table of pyproject.toml."""
    table, pending, in_project = {}, None, False
    for line in read_text('pyproject.toml').splitlines():
        stripped = line.strip()
        if pending is not None:
            pending[1].append(line)
        elif stripped.startswith('['):
            in_project = stripped == '[project]'
            continue
        elif in_project and '=' in stripped and not stripped.startswith('#'):
            key, value = stripped.split('=', 1)
            pending = (key.strip(), [value])
        if pending is not None:
            text = '\n'.join(pending[1]).strip()
            if text.count('[') == text.count(']') and text.count('{') == text.count('}'):
                table[pending[0]] = toml_value(text)
                pending = None
    return table


def metadata():
    """What the distribution says of itself, for the wheel's METADATA and for setup.py."""
    project = project_table()
    return {
        'name': project['name'],
        'version': project_version(),
        'summary': project['description'],
        'license': project['license']['text'],
        'requires_python': project['requires-python'],
        'classifiers': project['classifiers'],
        'long_description': read_text(project['readme']),
        'long_description_content_type': 'text/markdown',
    }


def metadata_text():
    info = metadata()
    lines = ['Metadata-Version: 2.1', 'Name: ' + info['name'], 'Version: ' + info['version'],
             'Summary: ' + info['summary'], 'License: ' + info['license'],
             'Requires-Python: ' + info['requires_python']]
    lines += ['Classifier: ' + classifier for classifier in info['classifiers']]
    lines.append('Description-Content-Type: ' + info['long_description_content_type'])
    return '\n'.join(lines) + '\n\n' + info['long_description']


def dist_name():
    info = metadata()
    return '%s-%s' % (re.sub(r'[^A-Za-z0-9.]+', '_', info['name']), info['version'])


# --- Compiling -------------------------------------------------------------------------------

def config(name):
    return sysconfig.get_config_var(name) or ''


def compiler():
    return shlex.split(os.environ.get('CXX') or config('CXX') or 'c++')


def module_file_name():
    return description()['module']['name'] + (config('EXT_SUFFIX') or config('SO'))


def compile_command(source, output):
    """The library's sources compile without the interpreter's headers, so that their objects
    are the same for every interpreter; the module's see them as system headers, as in CMake's
    build (Python 2's use `register`, which C++17 refuses outside system headers)."""
    build = description()
    if source in build['library']['sources']:
        includes = build['library']['include_dirs']
        warnings = build['library']['compile_options'] + build['warnings'] + \
            build['library']['warnings']
        python_includes = []
    else:
        includes = build['library']['include_dirs'] + build['module']['include_dirs']
        warnings = build['warnings']
        python_includes = sorted(set([sysconfig.get_path('include'),
                                      sysconfig.get_path('platinclude')]))
    return (compiler() + ['-std=c++' + build['cxx_standard'], '-fPIC', '-O2', '-DNDEBUG'] +
            build['compile_options'] + warnings + shlex.split(os.environ.get('CXXFLAGS', '')) +
            ['-I' + folder for folder in includes] +
            ['-I' + generated_include(os.path.dirname(output))] +
            ['-isystem' + folder for folder in python_includes] +
            ['-c', source, '-o', output])


def generated_include(folder):
    """The folder of the headers the build makes in folder: <qxmsg/version.h>, from the
    project version, as CMake's build makes it."""
    return os.path.join(folder, 'include')


def write_version_header(folder):
    version = project_version()
    text = read_text('cmake/version.h.in').replace('@PROJECT_VERSION@', version)
    for name, value in zip(('MAJOR', 'MINOR', 'PATCH'), version.split('.')):
        text = text.replace('@PROJECT_VERSION_%s@' % name, value)
    path = os.path.join(generated_include(folder), 'qxmsg', 'version.h')
    if not os.path.isdir(os.path.dirname(path)):
        os.makedirs(os.path.dirname(path))
    with open(path, 'w') as header:
        header.write(text)


def input_digest(command, source):
    """Names an object by everything that decides its bytes: the command with the output and
    the build's own include folder left out, the source, the project's headers, the version
    header's template and version, and the compiler's identity."""
    generated = '-I' + generated_include(os.path.dirname(command[-1]))
    digest = hashlib.sha256('\0'.join(arg for arg in command[:-1] if arg != generated)
                            .encode('utf-8'))
    digest.update((project_version() + read_text('cmake/version.h.in')).encode('utf-8'))
    for name in sorted(tree_headers()):
        with open(root_path(name), 'rb') as header:
            digest.update(name.encode('utf-8') + header.read())
    with open(root_path(source), 'rb') as source_file:
        digest.update(source_file.read())
    digest.update(subprocess.check_output(compiler() + ['--version']))
    return digest.hexdigest()


def is_header(name):
    return name.endswith(('.h', '.hpp'))


def tree_headers():
    """The headers in the build's include folders, as paths relative to the tree."""
    build = description()
    headers = []
    for folder in build['library']['include_dirs'] + build['module']['include_dirs']:
        for base, _, files in os.walk(root_path(folder)):
            headers += [os.path.relpath(os.path.join(base, name), ROOT).replace(os.sep, '/')
                        for name in files if is_header(name)]
    return headers


def cached_object(cache, command, source):
    if not cache:
        return None
    cache = os.path.abspath(cache)
    if not os.path.isdir(cache):
        os.makedirs(cache)
    return os.path.join(cache, input_digest(command, source) + '.o')


def compile_objects(sources, folder):
    """Compiles the sources in parallel and returns their objects, in the sources' order."""
    cache = os.environ.get('QXMSG_OBJECT_CACHE')
    jobs = max(1, int(os.environ.get('QXMSG_BUILD_JOBS') or cpu_count()))
    objects, waiting, running = [], [], []
    for index, source in enumerate(sources):
        output = os.path.join(folder, '%d-%s.o' % (index, os.path.basename(source)))
        command = compile_command(source, output)
        kept = cached_object(cache, command, source)
        objects.append(kept if kept and os.path.exists(kept) else output)
        if objects[-1] == output:
            waiting.append((command, output, kept))
    while waiting or running:
        while waiting and len(running) < jobs:
            command, output, kept = waiting.pop(0)
            # From the top of the tree, with paths relative to it, so that __FILE__ in the
            # library's reports and so the objects do not depend on where the tree is.
            running.append((subprocess.Popen(command, cwd=ROOT), command, output, kept))
        process, command, output, kept = running.pop(0)
        if process.wait() != 0:
            raise RuntimeError('compiling failed: ' + ' '.join(command))
        if kept:
            keep(output, kept)
    return objects


def keep(output, kept):
    # A copy renamed into place, so that builds running side by side never see half a file.
    partial = '%s.%d.tmp' % (kept, os.getpid())
    shutil.copyfile(output, partial)
    os.rename(partial, kept)


def cpu_count():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        import multiprocessing
        return multiprocessing.cpu_count()


def export_map(folder):
    module = description()['module']
    path = os.path.join(folder, 'exports.map')
    with open(path, 'w') as script:
        script.write(read_text(module['export_map']).replace('@QXMSG_MODULE_ENTRY@',
                                                             module['entry'][MAJOR]))
    return path


def build_module(folder):
    """Compiles and links the module in folder; returns its path."""
    build = description()
    folder = os.path.abspath(folder)
    write_version_header(folder)
    objects = compile_objects(build['library']['sources'] + build['module']['sources'], folder)
    output = os.path.join(folder, module_file_name())
    command = (compiler() + ['-shared', '-o', output] + objects +
               ['-Wl,--version-script=' + export_map(folder)])
    if subprocess.call(command) != 0:
        raise RuntimeError('linking failed: ' + ' '.join(command))
    return output


def stub_files():
    """(name in site-packages, path) of the stubs, installed under each name that build.json
    gives: a stub-only package, where type checkers look (PEP 561), and a copy beside the
    module for tools that look there."""
    module = description()['module']
    return [(name, root_path(module['stubs'])) for name in module['installed_stubs']]


def module_files(folder):
    """(name in site-packages, path) of everything installed: the module and its stubs."""
    return [(module_file_name(), build_module(folder))] + stub_files()


def place_module_files(build_folder, folder):
    """Builds the module in build_folder and puts it and its stubs into folder, as they are
    installed."""
    for name, path in module_files(build_folder):
        target = os.path.join(folder, name)
        if not os.path.isdir(os.path.dirname(target)):
            os.makedirs(os.path.dirname(target))
        shutil.copyfile(path, target)


# --- Wheels and installed metadata -----------------------------------------------------------

def abi_tag():
    if sys.version_info[0] >= 3:
        return 'cp' + config('SOABI').split('-')[1]
    flags = ('d' if config('Py_DEBUG') else '') + ('m' if config('WITH_PYMALLOC') else '')
    return 'cp27' + flags + ('u' if sys.maxunicode > 0xffff else '')


def wheel_tag():
    python = 'cp%d%d' % sys.version_info[:2]
    return '%s-%s-%s' % (python, abi_tag(), re.sub(r'[-.]', '_', sysconfig.get_platform()))


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b'=')
    return '%s,sha256=%s,%d\n' % (name, digest.decode('ascii'), len(data))


def dist_info_files(installer=None):
    """(path, bytes) of the .dist-info folder's files but RECORD."""
    folder = dist_name() + '.dist-info/'
    files = [(folder + 'METADATA', metadata_text().encode('utf-8'))]
    if installer:
        files.append((folder + 'INSTALLER', (installer + '\n').encode('ascii')))
    else:
        files.append((folder + 'WHEEL', ('Wheel-Version: 1.0\nGenerator: qxmsg_pybuild\n'
                                         'Root-Is-Purelib: false\nTag: %s\n'
                                         % wheel_tag()).encode('ascii')))
    if os.path.exists(root_path('LICENSE')):
        with open(root_path('LICENSE'), 'rb') as license_file:
            files.append((folder + 'LICENSE', license_file.read()))
    return files


def with_record(files):
    record = dist_name() + '.dist-info/RECORD'
    lines = ''.join(record_line(name, data) for name, data in files) + record + ',,\n'
    return files + [(record, lines.encode('utf-8'))]


def read_files(pairs):
    contents = []
    for name, path in pairs:
        with open(path, 'rb') as data:
            contents.append((name, data.read()))
    return contents


# Archives carry no trace of when or by whom they were made, so that two builds of one tree give
# the same bytes: every entry has the time SOURCE_DATE_EPOCH names, else the earliest that a zip
# entry can hold, and a mode that says only whether it is executable.
ZIP_EPOCH = 315532800  # 1980-01-01T00:00:00Z


def entry_time():
    epoch = os.environ.get('SOURCE_DATE_EPOCH', '')
    if not epoch:
        return ZIP_EPOCH
    if not re.match(r'^[0-9]+$', epoch):
        raise ValueError('SOURCE_DATE_EPOCH is not a number of seconds: %r' % epoch)
    return max(int(epoch), ZIP_EPOCH)


def entry_mode(name):
    return 0o755 if name.endswith(config('EXT_SUFFIX') or config('SO')) else 0o644


def write_zip(path, files):
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as archive:
        for name, data in files:
            entry = zipfile.ZipInfo(name, time.gmtime(entry_time())[:6])
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.create_system = 3  # Unix, whose mode bits follow
            entry.external_attr = (0o100000 | entry_mode(name)) << 16
            archive.writestr(entry, data)


def write_wheel(wheel_directory):
    folder = tempfile.mkdtemp(prefix='qxmsg-build-')
    try:
        files = with_record(read_files(module_files(folder)) + dist_info_files())
    finally:
        shutil.rmtree(folder)
    name = '%s-%s.whl' % (dist_name(), wheel_tag())
    write_zip(os.path.join(wheel_directory, name), files)
    return name


EDITABLE_NEEDS_PEP_660 = (
    'Editable installs need pip 21.3 or later, which builds them with the backend in pybuild/; '
    'with an older pip, install with `PYTHONPATH=pybuild python -m pip install '
    '--no-build-isolation .`, again after each change.')


def editable_folder():
    """Where an editable install keeps the module it builds in place, one folder for each
    interpreter's tag."""
    return os.path.join(ROOT, 'build-python', 'editable', wheel_tag())


def write_editable_wheel(wheel_directory):
    """An editable install's wheel (PEP 660): the module and its stubs are built into
    editable_folder(), and the wheel holds only a .pth file that puts that folder on the
    interpreter's path, and the .dist-info. After a change to the sources, installing again
    rebuilds the module."""
    folder = editable_folder()
    if os.path.isdir(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)
    objects = os.path.join(folder, 'objects')
    place_module_files(objects, folder)
    shutil.rmtree(objects)
    pth = ('__editable__.%s.pth' % dist_name(), (folder + '\n').encode('utf-8'))
    name = '%s-%s.whl' % (dist_name(), wheel_tag())
    write_zip(os.path.join(wheel_directory, name), with_record([pth] + dist_info_files()))
    return name


def write_dist_info(site, installed, installer):
    """Makes files already installed in site known to pip: their .dist-info with a RECORD."""
    files = with_record(read_files((name, os.path.join(site, name)) for name in installed) +
                        dist_info_files(installer))
    for name, data in files:
        if name in installed:
            continue
        path = os.path.join(site, name)
        if not os.path.isdir(os.path.dirname(path)):
            os.makedirs(os.path.dirname(path))
        with open(path, 'wb') as out:
            out.write(data)


# --- PEP 517 hooks ---------------------------------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    for name, data in dist_info_files():
        path = os.path.join(metadata_directory, name)
        if not os.path.isdir(os.path.dirname(path)):
            os.makedirs(os.path.dirname(path))
        with open(path, 'wb') as out:
            out.write(data)
    return dist_name() + '.dist-info'


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return write_wheel(wheel_directory)


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):
    return prepare_metadata_for_build_wheel(metadata_directory, config_settings)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    return write_editable_wheel(wheel_directory)


SDIST_FILES = ['CMakeLists.txt', 'LICENSE', 'MANIFEST.in', 'README.md', 'build.json',
               'cmake/version.h.in', 'pybuild/qxmsg_pybuild.py', 'pyproject.toml', 'setup.cfg',
               'setup.py']


def needed_files(candidates):
    """Of the files candidates names, those the build reads: the fixed ones above, the sources
    and files that build.json names, and the headers of its include folders."""
    build = description()
    named = set(SDIST_FILES + build['library']['sources'] + build['module']['sources'] +
                [build['module']['export_map'], build['module']['stubs']])
    folders = tuple(folder + '/' for folder in
                    build['library']['include_dirs'] + build['module']['include_dirs'])
    return sorted(name for name in candidates
                  if name in named or (name.startswith(folders) and is_header(name)))


def tracked_files():
    """The files git tracks in this tree, when it is the top of a git checkout; else None."""
    try:
        with open(os.devnull, 'w') as quiet:
            top = subprocess.check_output(['git', 'rev-parse', '--show-toplevel'], cwd=ROOT,
                                          stderr=quiet).decode('utf-8').strip()
            if os.path.realpath(top) != os.path.realpath(ROOT):
                return None
            listed = subprocess.check_output(['git', 'ls-files', '-z'], cwd=ROOT, stderr=quiet)
    except (OSError, subprocess.CalledProcessError):
        return None
    names = listed.decode('utf-8').split('\0')
    return [name for name in names if name and os.path.isfile(root_path(name))]


def manifest_files():
    """The files that MANIFEST.in names, one `include` line holding exact names."""
    names = []
    for line in read_text('MANIFEST.in').splitlines():
        words = line.split()
        if not words or words[0].startswith('#'):
            continue
        if words[0] != 'include' or any(re.search(r'[*?\[]', word) for word in words):
            raise ValueError('MANIFEST.in: only `include` lines of file names, not: ' + line)
        names += words[1:]
    missing = [name for name in names if not os.path.isfile(root_path(name))]
    if missing:
        raise ValueError('MANIFEST.in names files that are not here: ' + ' '.join(missing))
    return sorted(set(names))


def sdist_members():
    """In a git checkout, the tracked files that the build needs, so that nothing left in the
    tree by a build or by hand goes in; elsewhere (an unpacked sdist), what MANIFEST.in names."""
    tracked = tracked_files()
    return needed_files(tracked) if tracked is not None else manifest_files()


def write_tar_gz(path, members):
    """A gzipped tar of (name in the archive, bytes) with no owner and fixed times."""
    with open(path, 'wb') as output:
        packed = gzip.GzipFile('', 'wb', 9, output, entry_time())
        with tarfile.open(fileobj=packed, mode='w', format=tarfile.PAX_FORMAT) as archive:
            for name, data in members:
                info = tarfile.TarInfo(name)
                info.size, info.mtime, info.mode = len(data), entry_time(), 0o644
                archive.addfile(info, io.BytesIO(data))
        packed.close()


def build_sdist(sdist_directory, config_settings=None):
    name = dist_name() + '.tar.gz'
    top = dist_name() + '/'
    members = read_files((top + member, root_path(member)) for member in sdist_members())
    members.append((top + 'PKG-INFO', metadata_text().encode('utf-8')))
    write_tar_gz(os.path.join(sdist_directory, name), members)
    return name


def main(arguments):
    """For CMake's install: `dist-info SITE INSTALLER FILE...` writes the .dist-info of files
    that CMake installed into SITE; `module-file` prints the module's file name."""
    if arguments[:1] == ['dist-info'] and len(arguments) >= 4:
        write_dist_info(arguments[1], arguments[3:], arguments[2])
    elif arguments == ['module-file']:
        print(module_file_name())
    else:
        sys.exit('usage: qxmsg_pybuild.py dist-info SITE INSTALLER FILE... | module-file')


if __name__ == '__main__':
    main(sys.argv[1:])
