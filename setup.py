"""Builds the itemsim Python package: CMake builds the extension (and the
itemshard program when the project has it) into build-python/, and
build_ext copies what CMake lists into the package."""

import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = os.path.join(ROOT, "build-python")
        jobs = os.environ.get("ITEMSIM_JOBS", "4")
        subprocess.check_call([
            "cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
            "-DITEMSIM_PYTHON=ON", "-DITEMSIM_TESTS=OFF",
            "-DCMAKE_POSITION_INDEPENDENT_CODE=ON",
            "-DITEMSIM_WERROR=" + os.environ.get("ITEMSIM_WERROR", "OFF"),
            "-DPython3_EXECUTABLE=" + sys.executable])
        # The programs too: the tests compare the package with them.
        subprocess.check_call(["cmake", "--build", build_dir, "-j", jobs, "--target",
                               "_core", "pairweave", "cotally", "recordkit"])
        target = os.path.dirname(self.get_ext_fullpath(ext.name))
        with open(os.path.join(build_dir, "python_bundle.txt")) as bundle:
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
    options={"build": {"build_base": "build-python/setuptools"}},
    python_requires=">=3.9",
    zip_safe=False,
)
