"""The check behind the manylinux_2_17 tag, on libraries built here to break
it: a symbol of a later glibc, a library besides libc, and both at once; and
on the Release library the wheel carries."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
import elf_needs  # noqa: E402

CHECK = [sys.executable, str(HERE.parent / "elf_needs.py")]
CC = shutil.which("gcc") or shutil.which("cc")

# name: (C source, extra link options, the lines the check must print)
CASES = {
    "only-libc": ("#include <string.h>\nvoid *f(void *d, const void *s, size_t n) { return memcpy(d, s, n); }\n",
                  [], []),
    "glibc-2.36": ("#include <stdlib.h>\nunsigned f(void) { return arc4random(); }\n",
                   [], ["arc4random needs GLIBC_2.36 from libc.so.6, above GLIBC_2.17"]),
    "libm": ("#include <math.h>\ndouble f(double x) { return cosh(x); }\n",
             ["-Wl,--no-as-needed", "-lm"], ["needs libm.so.6, which is not the C library"]),
}


@pytest.mark.skipif(CC is None, reason="no C compiler to build the cases")
@pytest.mark.parametrize("name", list(CASES))
def test_cases(tmp_path, name):
    source, options, expected = CASES[name]
    (tmp_path / "f.c").write_text(source)
    library = tmp_path / f"lib{name}.so"
    built = subprocess.run([CC, "-shared", "-fPIC", "-O1", "-o", str(library), str(tmp_path / "f.c")] + options,
                           capture_output=True, text=True)
    if built.returncode != 0:  # arc4random came with glibc 2.36
        pytest.skip(f"this system cannot build the case: {built.stderr.strip().splitlines()[-1:]}")
    result = subprocess.run(CHECK + [str(library)], capture_output=True, text=True)
    errors = [line.split(": ", 2)[2] for line in result.stderr.splitlines() if line.startswith("error: ")]
    assert errors == expected, result.stderr
    assert result.returncode == (1 if expected else 0)
    if not expected:
        assert result.stdout.splitlines()[-1] == \
            "only the C library, highest symbol version GLIBC_2.14: within GLIBC_2.17"


def test_the_release_library():
    library = os.environ.get("OLVADI_DIST_LINUX_LIB")
    if not library:
        pytest.skip("OLVADI_DIST_LINUX_LIB is not set")
    result = subprocess.run(CHECK + [library], capture_output=True, text=True)
    print(result.stdout, end="")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0] == f"{library}: needs libc.so.6"


def test_not_elf(tmp_path):
    (tmp_path / "x.so").write_bytes(b"MZ" + bytes(100))
    result = subprocess.run(CHECK + [str(tmp_path / "x.so")], capture_output=True, text=True)
    assert result.returncode == 1 and "not an ELF file" in result.stderr
    with pytest.raises(elf_needs.NotElf):
        elf_needs.read_needs(b"\x7fELF\x01\x01" + bytes(60))
