# SPDX-License-Identifier: MIT
"""The binding's version is the project's: setup.py takes it from the package, which reads the
project(... VERSION ...) line of the source checkout's CMakeLists.txt; a source archive, made
away from the checkout, carries it in PKG-INFO. The built package gets it as quorix/_version.py,
so that an installed copy knows it too."""
import os
import re
import sys

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))


def version():
    sys.path.insert(0, HERE)
    try:
        import quorix  # loads no library until a Client is made
    finally:
        sys.path.pop(0)
    if quorix.__version__:
        return quorix.__version__
    with open(os.path.join(HERE, "PKG-INFO"), encoding="utf-8") as f:
        return re.search(r"^Version: (\S+)$", f.read(), re.M).group(1)


VERSION = version()


class build_py_with_version(build_py):
    def run(self):
        super().run()
        with open(os.path.join(self.build_lib, "quorix", "_version.py"), "w") as f:
            f.write('version = "%s"\n' % VERSION)


setup(version=VERSION, cmdclass={"build_py": build_py_with_version})
