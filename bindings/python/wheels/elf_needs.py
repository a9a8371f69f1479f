"""What a Linux shared library needs from the system, read from its ELF file:
the libraries it names (DT_NEEDED) and, for every symbol it takes from them,
the symbol version. The manylinux_2_17 tag of the Linux wheel promises that
the bundled library runs on glibc 2.17: this is the check that it is true.

  elf_needs.py LIBRARY [--glibc-max 2.17]

Prints each version with its symbols; exits 1 naming the offending library or
symbol otherwise. Standard library only (no readelf), 64-bit little-endian
ELF (x86-64) only.
"""
from __future__ import annotations

import argparse
import struct
import sys
from typing import Dict, List, Optional, Tuple

# The libraries the tag allows: the C library, and the dynamic loader that
# every program has already loaded.
# glibc's own libraries (libpthread.so.0 holds the threads on glibc before 2.34).
ALLOWED_LIBRARIES = ("libc.so.6", "libpthread.so.0", "ld-linux-x86-64.so.2")

_SHT_DYNAMIC = 6
_SHT_DYNSYM = 11
_SHT_GNU_VERNEED = 0x6FFFFFFE
_SHT_GNU_VERSYM = 0x6FFFFFFF
_DT_NEEDED = 1
_SECTION = struct.Struct("<IIQQQQIIQQ")
_SYMBOL = struct.Struct("<IBBHQQ")
_VERNEED = struct.Struct("<HHIII")
_VERNAUX = struct.Struct("<IHHII")


class NotElf(Exception):
    pass


class Needs:
    """libraries: DT_NEEDED names in order; versions: (library, version) ->
    the undefined symbols bound to it, sorted."""

    def __init__(self, libraries: List[str], versions: Dict[Tuple[str, str], List[str]]) -> None:
        self.libraries = libraries
        self.versions = versions


def _string(data: bytes, table: int, offset: int) -> str:
    end = data.index(b"\0", table + offset)
    return data[table + offset:end].decode("ascii", "replace")


def read_needs(data: bytes) -> Needs:
    if data[:4] != b"\x7fELF":
        raise NotElf("not an ELF file")
    if data[4] != 2 or data[5] != 1:
        raise NotElf("not a 64-bit little-endian ELF file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    if not shoff or shentsize != _SECTION.size:
        raise NotElf("no section headers")
    sections = [_SECTION.unpack_from(data, shoff + i * shentsize) for i in range(shnum)]

    def of_type(kind: int) -> Optional[tuple]:
        return next((s for s in sections if s[1] == kind), None)

    libraries: List[str] = []
    dynamic = of_type(_SHT_DYNAMIC)
    if dynamic:
        strings = sections[dynamic[6]][4]
        for at in range(dynamic[4], dynamic[4] + dynamic[5], 16):
            tag, value = struct.unpack_from("<qQ", data, at)
            if tag == 0:
                break
            if tag == _DT_NEEDED:
                libraries.append(_string(data, strings, value))

    # Version index -> (library, version name), from the needed versions.
    wanted: Dict[int, Tuple[str, str]] = {}
    verneed = of_type(_SHT_GNU_VERNEED)
    if verneed:
        strings = sections[verneed[6]][4]
        at = verneed[4]
        for _ in range(verneed[7]):  # sh_info: the number of entries
            _, count, file_name, aux, following = _VERNEED.unpack_from(data, at)
            library = _string(data, strings, file_name)
            here = at + aux
            for _ in range(count):
                _, _, index, name, next_aux = _VERNAUX.unpack_from(data, here)
                wanted[index & 0x7FFF] = (library, _string(data, strings, name))
                here += next_aux
            if not following:
                break
            at += following

    versions: Dict[Tuple[str, str], List[str]] = {key: [] for key in wanted.values()}
    dynsym, versym = of_type(_SHT_DYNSYM), of_type(_SHT_GNU_VERSYM)
    if dynsym and versym:
        strings = sections[dynsym[6]][4]
        for i in range(dynsym[5] // _SYMBOL.size):
            name, _, _, shndx, _, _ = _SYMBOL.unpack_from(data, dynsym[4] + i * _SYMBOL.size)
            index, = struct.unpack_from("<H", data, versym[4] + 2 * i)
            key = wanted.get(index & 0x7FFF)
            if key and shndx == 0:  # undefined here: taken from that library
                versions[key].append(_string(data, strings, name))
    for symbols in versions.values():
        symbols.sort()
    return Needs(libraries, versions)


def glibc_version(name: str) -> Optional[Tuple[int, ...]]:
    """(2, 17) for "GLIBC_2.17"; None for anything else (GLIBC_PRIVATE...)."""
    if not name.startswith("GLIBC_"):
        return None
    try:
        return tuple(int(part) for part in name[len("GLIBC_"):].split("."))
    except ValueError:
        return None


def problems(needs: Needs, glibc_max: Tuple[int, ...]) -> List[str]:
    """Every reason the library does not run on that glibc, one line each."""
    found = []
    for library in needs.libraries:
        if library not in ALLOWED_LIBRARIES:
            found.append(f"needs {library}, which is not the C library")
    top = "GLIBC_" + ".".join(map(str, glibc_max))
    for (library, name), symbols in sorted(needs.versions.items()):
        if library not in ALLOWED_LIBRARIES:
            continue  # reported above
        version = glibc_version(name)
        if version is None or version > glibc_max:
            for symbol in symbols or ["(no symbol)"]:
                found.append(f"{symbol} needs {name} from {library}, above {top}")
    return found


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("library")
    parser.add_argument("--glibc-max", default="2.17")
    args = parser.parse_args()
    glibc_max = tuple(int(part) for part in args.glibc_max.split("."))
    with open(args.library, "rb") as f:
        data = f.read()
    try:
        needs = read_needs(data)
    except (NotElf, struct.error, ValueError, IndexError) as error:
        print(f"error: {args.library}: {error}", file=sys.stderr)
        return 1
    print(f"{args.library}: needs {', '.join(needs.libraries) or 'no library'}")
    for (library, name), symbols in sorted(needs.versions.items(),
                                           key=lambda kv: (kv[0][0], glibc_version(kv[0][1]) or (999,))):
        print(f"  {name} ({library}): {' '.join(symbols)}")
    found = problems(needs, glibc_max)
    for line in found:
        print(f"error: {args.library}: {line}", file=sys.stderr)
    if found:
        return 1
    highest = max((glibc_version(n) for _, n in needs.versions if glibc_version(n)), default=None)
    print(f"only the C library, highest symbol version GLIBC_{'.'.join(map(str, highest or ()))}: "
          f"within GLIBC_{args.glibc_max}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
