"""The binding as a user installs it: the library with cmake --install and the package with pip
into one scratch prefix, then the binding's tests against that copy, with no QUORIX_LIBRARY, no
PYTHONPATH into the source and no LD_LIBRARY_PATH. Also builds the source archive and the wheel,
whose version must be the project's.

    run_installed.py CMAKE BUILD_DIR SOURCE_DIR
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import zipfile


def run(*args, **kwargs):
    print("+", " ".join(args), flush=True)
    subprocess.run(args, check=True, **kwargs)


def main(cmake, build_dir, source_dir):
    with open(os.path.join(source_dir, "CMakeLists.txt"), encoding="utf-8") as f:
        version = re.search(r"^project\(\s*quorix\s+VERSION\s+([0-9.]+)", f.read(), re.M).group(1)
    scratch = tempfile.mkdtemp(prefix="quorix-python-")
    try:
        prefix = os.path.join(scratch, "prefix")
        run(cmake, "--install", build_dir, "--prefix", prefix)
        libraries = glob.glob(os.path.join(prefix, "lib*", "**", "libquorix.so.1"), recursive=True)
        assert len(libraries) == 1, libraries

        # A copy of the checkout's files that the package is made of, so that the build writes
        # nothing into the source folder.
        source = os.path.join(scratch, "src")
        shutil.copytree(os.path.join(source_dir, "python"), os.path.join(source, "python"),
                        ignore=shutil.ignore_patterns("tests", "build", "dist", "*.egg-info",
                                                      "__pycache__", "_version.py"))
        shutil.copy(os.path.join(source_dir, "CMakeLists.txt"), source)
        package = os.path.join(source, "python")

        dist = os.path.join(scratch, "dist")
        run(sys.executable, "-m", "build", "--no-isolation", "--outdir", dist, package)
        assert sorted(os.listdir(dist)) == ["quorix-%s-py3-none-any.whl" % version,
                                            "quorix-%s.tar.gz" % version], os.listdir(dist)
        with zipfile.ZipFile(os.path.join(dist, "quorix-%s-py3-none-any.whl" % version)) as whl:
            assert {"quorix/py.typed", "quorix/_version.py"} <= set(whl.namelist())
        shutil.rmtree(os.path.join(package, "build"), ignore_errors=True)

        run(sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index",
            "--no-deps", "--disable-pip-version-check", "--root-user-action=ignore",
            "--prefix", prefix, package)
        info = glob.glob(os.path.join(prefix, "**", "quorix-%s.dist-info" % version),
                         recursive=True)
        assert len(info) == 1, info
        site = os.path.dirname(info[0])

        env = {k: v for k, v in os.environ.items()
               if k not in ("QUORIX_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH")}
        env["PYTHONPATH"] = site
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        # The dynamic loader comes first: only where it has no libquorix.so.1 of its own does
        # the package take the one of its prefix.
        check = textwrap.dedent("""
            import ctypes, os, sys, quorix
            site, library, version = sys.argv[1:]
            assert quorix.__file__.startswith(site + os.sep), quorix.__file__
            assert quorix.__version__ == version, quorix.__version__
            assert os.path.isfile(os.path.join(site, "quorix", "py.typed"))
            try:
                ctypes.CDLL(quorix.SONAME)
                expected = quorix.SONAME
            except OSError:
                expected = library
            loaded = quorix.load_library()._name
            assert loaded == expected, (loaded, expected)
            print("quorix", quorix.__version__, "from", quorix.__file__, "loads", loaded)
            """)
        run(sys.executable, "-c", check, site, libraries[0], version, env=env, cwd=scratch)
        tests = os.path.join(source_dir, "python", "tests")
        run(sys.executable, "-m", "unittest", "discover", "-v", "-s", tests, "-t", tests,
            env=env, cwd=scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
