"""Shared fixtures of the Python suites.

Run with the built module on the path:
    PYTHONPATH=<build dir> .venv/bin/python -m pytest -q tests
"""

import os
import subprocess
import sys
import textwrap

import pytest

import Quillon


def _drain():
    # References dropped by engine work without the GIL are queued and
    # released at the module's next entry point; any cheap call drains them.
    Quillon.sum_as_string(0, 0)


@pytest.fixture
def refcount():
    """sys.getrefcount after the module has released its queued references."""

    def count(obj):
        _drain()
        return sys.getrefcount(obj) - 1  # minus the argument of this call

    return count


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter that imports the module from the
    same build directory; returns the completed process (text output)."""
    build_dir = os.path.dirname(os.path.abspath(Quillon.__file__))

    def run(code, timeout=60):
        env = dict(os.environ, PYTHONPATH=build_dir)
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            env=env,
            capture_output=True,
            text=True,
            timeout=timeout,
        )

    return run
