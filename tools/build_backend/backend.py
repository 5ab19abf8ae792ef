"""PEP 517 backend: meson-python, found even in pip's isolated build env.

pip builds in an isolated environment that hides the interpreter's own
site-packages, and this machine has no package index to fill it from.
meson-python, meson and ninja are installed from Debian's packages, so when
the plain import fails we look for them in the interpreter's dist-packages.
"""

import os
import sys

try:
    import mesonpy
except ImportError:
    for path in ("/usr/lib/python3/dist-packages",
                 os.path.join(sys.base_prefix, "lib", "python3", "dist-packages")):
        if os.path.isdir(os.path.join(path, "mesonpy")) and path not in sys.path:
            sys.path.append(path)
    import mesonpy

# pip's isolated environment also reaches subprocesses through PYTHONPATH (a
# sitecustomize that hides the system site-packages), which would hide
# meson's own modules from /usr/bin/meson. meson runs with its own paths.
for var in ("PYTHONPATH", "PYTHONNOUSERSITE"):
    os.environ.pop(var, None)

build_wheel = mesonpy.build_wheel
build_sdist = mesonpy.build_sdist
get_requires_for_build_sdist = mesonpy.get_requires_for_build_sdist


def get_requires_for_build_wheel(config_settings=None):
    # meson and ninja come from the system; asking pip for them would mean a
    # download that cannot happen here.
    return []
