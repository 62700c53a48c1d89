"""Builds the itemsim Python package in the project's own CMake tree,
build/ (the one `make build` uses, so that the extension links the very
objects of the programs and nothing is compiled twice), and build_ext
copies what CMake lists into the package. ITEMSIM_BUILD_DIR names another
tree; ITEMSIM_WERROR and ITEMSIM_JOBS, when set, go to CMake as the
Makefile's WERROR and JOBS."""

import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.path.join(ROOT, os.environ.get("ITEMSIM_BUILD_DIR", "build"))


def configure_options():
    """The options the package needs of the tree. A tree that is there keeps
    its own settings (tests, warnings as errors) unless asked; a new one
    leaves the tests out, whose libraries a package build need not have."""
    options = ["-DITEMSIM_PYTHON=ON", "-DPython3_EXECUTABLE=" + sys.executable]
    if not os.path.exists(os.path.join(BUILD_DIR, "CMakeCache.txt")):
        options += ["-DCMAKE_BUILD_TYPE=Release", "-DITEMSIM_TESTS=OFF"]
    if "ITEMSIM_WERROR" in os.environ:
        options.append("-DITEMSIM_WERROR=" + os.environ["ITEMSIM_WERROR"])
    return options


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        jobs = os.environ.get("ITEMSIM_JOBS", str(os.cpu_count() or 4))
        subprocess.check_call(["cmake", "-S", ROOT, "-B", BUILD_DIR] + configure_options())
        # The programs too: the tests compare the package with them.
        subprocess.check_call(["cmake", "--build", BUILD_DIR, "-j", jobs, "--target",
                               "_core", "pairweave", "cotally", "recordkit"])
        target = os.path.dirname(self.get_ext_fullpath(ext.name))
        with open(os.path.join(BUILD_DIR, "python_bundle.txt")) as bundle:
            for line in bundle.read().splitlines():
                if not line:
                    continue
                place, built = line.split("\t")
                place = os.path.join(target, place)
                os.makedirs(os.path.dirname(place), exist_ok=True)
                shutil.copy2(built, place)


setup(
    name="itemsim",
    version="0.1.0",
    description="Item-to-item similarity lists of pairweave and cotally, and their evaluation",
    package_dir={"": "python"},
    packages=["itemsim"],
    ext_modules=[Extension("itemsim._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": os.path.join(BUILD_DIR, "setuptools")}},
    python_requires=">=3.9",
    zip_safe=False,
)
