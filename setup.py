# The setuptools route to the module QXMsgv14_0, for pips that predate in-tree build backends
# (pip 18.1 of Python 3.6 runs this file). The module, its stubs and the metadata come from the
# same code as pip's build (pybuild/qxmsg_pybuild.py), so both routes install the same thing.
import os
import sys

from setuptools import Command, Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.develop import develop

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'pybuild'))
import qxmsg_pybuild  # noqa: E402 (found through the path set above)


class BuildModule(build_ext):
    """Compiles the module with the backend's commands and puts its stubs beside it."""

    def build_extension(self, ext):
        if not os.path.isdir(self.build_temp):
            os.makedirs(self.build_temp)
        qxmsg_pybuild.place_module_files(self.build_temp,
                                         os.path.dirname(self.get_ext_fullpath(ext.name)))

    def get_outputs(self):
        # The stubs too, so that the install records them and an uninstall removes them.
        return build_ext.get_outputs(self) + [os.path.join(self.build_lib, name)
                                              for name, _ in qxmsg_pybuild.stub_files()]


class Develop(develop):
    """Refuses `setup.py develop`, which pips older than 21.3 run for `pip install -e .`: it
    takes develop's options, so that the refusal is what the user sees."""

    def finalize_options(self):
        pass

    def run(self):
        sys.exit(qxmsg_pybuild.EDITABLE_NEEDS_PEP_660)


class BdistWheel(Command):
    """The backend's wheel, for `setup.py bdist_wheel` where the `wheel` package is missing."""

    description = 'build a wheel of the module'
    user_options = [('dist-dir=', 'd', 'folder for the wheel')]

    def initialize_options(self):
        self.dist_dir = None

    def finalize_options(self):
        self.dist_dir = self.dist_dir or 'dist'

    def run(self):
        if not os.path.isdir(self.dist_dir):
            os.makedirs(self.dist_dir)
        qxmsg_pybuild.write_wheel(self.dist_dir)


info = qxmsg_pybuild.metadata()
setup(
    name=info['name'],
    version=info['version'],
    description=info['summary'],
    long_description=info['long_description'],
    long_description_content_type=info['long_description_content_type'],
    license=info['license'],
    classifiers=info['classifiers'],
    python_requires=info['requires_python'],
    # One extension module and no Python packages or modules, which setuptools would
    # otherwise look for among the tree's folders.
    packages=[],
    py_modules=[],
    ext_modules=[Extension(str(qxmsg_pybuild.description()['module']['name']), sources=[])],
    cmdclass={'build_ext': BuildModule, 'bdist_wheel': BdistWheel, 'develop': Develop},
    zip_safe=False,
)
