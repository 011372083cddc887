# Builds the Python module varnu_lorvi for pip: configures this CMake tree
# with only the module enabled, builds its extension target and puts the
# extension into the package; the package's Python files come from
# bindings/python. The version is the CMake project's.
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = Path(__file__).resolve().parent


def project_version():
    text = (SOURCE / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(varnu_lorvi VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        tree = Path(self.build_temp).resolve() / "cmake"
        subprocess.run(["cmake", "-S", str(SOURCE), "-B", str(tree), "-DCMAKE_BUILD_TYPE=Release",
                        "-DLORVI_BUILD_TESTS=OFF", "-DLORVI_BUILD_BINDINGS=OFF", "-DLORVI_BUILD_PYTHON=ON",
                        "-DPython3_EXECUTABLE=" + sys.executable], check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 2)
        subprocess.run(["cmake", "--build", str(tree), "--target", "lorvi_python", "--parallel", jobs],
                       check=True)
        built = tree / "bindings" / "python" / "varnu_lorvi" / target.name
        if not built.exists():
            raise RuntimeError(f"CMake built no {built}")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    version=project_version(),
    packages=["varnu_lorvi"],
    package_dir={"": "bindings/python"},
    package_data={"varnu_lorvi": ["__init__.pyi", "py.typed"]},
    ext_modules=[Extension("varnu_lorvi._native", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Beside the CMake trees, which build/ holds.
    options={"build": {"build_base": "build-python"}},
)
