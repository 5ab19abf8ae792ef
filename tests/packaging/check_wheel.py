"""Checks a repaired wheel: its platform tag is manylinux, and every shared
object in it needs only libraries the wheel carries (auditwheel puts them in
quillon.libs/) or the allowed system ones: glibc's, libstdc++, libgcc, libm.

Usage: check_wheel.py WHEEL. Prints one line per wheel; exits 1 with the
offending library names otherwise. Reads the dynamic sections with readelf
(binutils, installed with g++).
"""

import re
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

# glibc's libraries (libm among them), the dynamic loader, libstdc++, libgcc.
ALLOWED = re.compile(r"^(libc|libm|libpthread|libdl|librt|libutil|libresolv)\.so\.\d+$"
                     r"|^ld-linux[-\w.]*\.so\.\d+$|^libstdc\+\+\.so\.6$|^libgcc_s\.so\.1$")


def needed(path):
    out = subprocess.run(["readelf", "-d", str(path)], check=True, capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def main(wheel):
    wheel = Path(wheel)
    tag = wheel.stem.split("-")[-1]
    problems = [] if tag.startswith("manylinux") else [f"platform tag {tag} is not manylinux"]
    with tempfile.TemporaryDirectory() as tmp, zipfile.ZipFile(wheel) as zf:
        zf.extractall(tmp)
        objects = [p for p in Path(tmp).rglob("*.so*") if p.is_file()]
        carried = {p.name for p in objects}
        system = set()
        for obj in objects:
            for lib in needed(obj):
                if lib in carried:
                    continue
                if ALLOWED.match(lib):
                    system.add(lib)
                else:
                    problems.append(f"{obj.relative_to(tmp)} needs {lib}")
    if problems:
        print(f"{wheel.name}: " + "; ".join(problems), file=sys.stderr)
        return 1
    print(f"  {wheel.name}: {len(carried) - 1} libraries carried, needs only {', '.join(sorted(system))}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
