# SPDX-License-Identifier: MIT
"""The binding as a user installs it: the library with cmake --install and the package with pip
into one scratch prefix, then the binding's tests against that copy, with no QUORIX_LIBRARY, no
PYTHONPATH into the source and no LD_LIBRARY_PATH. Also builds the source archive and the wheel,
whose version must be the project's. With venv, the README's virtual environment instead
(see venv()).

    run_installed.py CMAKE BUILD_DIR SOURCE_DIR [venv]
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


def index_reachable():
    """Whether the package index answers, for the plain pip install that fetches setuptools."""
    import socket
    try:
        socket.create_connection(("pypi.org", 443), timeout=3).close()
        return True
    except OSError:
        return False


def copy_package(source_dir, scratch):
    """A copy of the checkout's files that the package is made of, so that a build writes
    nothing into the source folder; returns the copy's python folder."""
    source = os.path.join(scratch, "src")
    shutil.copytree(os.path.join(source_dir, "python"), os.path.join(source, "python"),
                    ignore=shutil.ignore_patterns("tests", "build", "dist", "*.egg-info",
                                                  "__pycache__", "_version.py"))
    shutil.copy(os.path.join(source_dir, "CMakeLists.txt"), source)
    return os.path.join(source, "python")


def venv(cmake, build_dir, source_dir):
    """The README's venv: python3 -m venv --system-site-packages, the library installed into it
    with cmake --install, the package with pip install --no-build-isolation (offline), and the
    binding's tests run by the venv's python with nothing set; then the plain pip install,
    which fetches its build tools, where the package index can be reached."""
    scratch = tempfile.mkdtemp(prefix="quorix-venv-")
    try:
        env = {k: v for k, v in os.environ.items()
               if k not in ("QUORIX_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH", "PIP_INDEX_URL")}
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        tests = os.path.join(source_dir, "python", "tests")
        ways = [("offline", ["--no-build-isolation"])]
        if index_reachable():
            ways.append(("index", []))
        else:
            print("the package index cannot be reached: the plain pip install is skipped")
        for name, options in ways:
            folder = os.path.join(scratch, name)
            run(sys.executable, "-m", "venv", "--system-site-packages", folder)
            run(cmake, "--install", build_dir, "--prefix", folder)
            python = os.path.join(folder, "bin", "python")
            package = copy_package(source_dir, os.path.join(scratch, name + "-src"))
            run(python, "-m", "pip", "install", "--disable-pip-version-check",
                "--root-user-action=ignore", *options, package, env=env)
            # The library of the venv, unless the dynamic loader has one of its own.
            run(python, "-c", textwrap.dedent("""
                import ctypes, glob, sys, quorix
                assert quorix.__file__.startswith(sys.prefix), quorix.__file__
                try:
                    expected = ctypes.CDLL(quorix.SONAME) and quorix.SONAME
                except OSError:
                    expected, = glob.glob(sys.prefix + "/lib/*/" + quorix.SONAME)
                assert quorix.load_library()._name == expected, quorix.load_library()._name
                """), env=env, cwd=scratch)
            run(python, "-m", "unittest", "discover", "-s", tests, "-t", tests, env=env,
                cwd=scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main(cmake, build_dir, source_dir, way="prefix"):
    if way == "venv":
        return venv(cmake, build_dir, source_dir)
    with open(os.path.join(source_dir, "CMakeLists.txt"), encoding="utf-8") as f:
        version = re.search(r"^project\(\s*quorix\s+VERSION\s+([0-9.]+)", f.read(), re.M).group(1)
    scratch = tempfile.mkdtemp(prefix="quorix-python-")
    try:
        prefix = os.path.join(scratch, "prefix")
        run(cmake, "--install", build_dir, "--prefix", prefix)
        libraries = glob.glob(os.path.join(prefix, "lib*", "**", "libquorix.so.1"), recursive=True)
        assert len(libraries) == 1, libraries

        package = copy_package(source_dir, scratch)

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
