#!/usr/bin/env python3
"""Writes a ZIP of a directory's files that is the same, byte for byte,
whenever the files are: entries in sorted order, every time from
SOURCE_DATE_EPOCH (or the file's own when it is unset), no owner, modes 644
or 755, no extra fields.

    sorted_zip.py DIRECTORY ZIP

cpack's ZIP takes its entries in the order the file system lists them and
stores the packager's uid, gid and local time; this replaces it.
"""
import os
import stat
import sys
import time
import zipfile

# The earliest time a ZIP's MS-DOS date can hold.
DOS_EPOCH = 315532800  # 1980-01-01 00:00:00 UTC


def entries(top):
    """(name inside the ZIP, path) of every file below top, sorted by name."""
    found = []
    for root, dirs, files in os.walk(top):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(root, d))]:
            path = os.path.join(root, name)
            if os.path.islink(path):
                raise SystemExit("sorted_zip.py: %s is a symbolic link, which a ZIP for Windows cannot carry" % path)
            found.append((os.path.relpath(path, top).replace(os.sep, "/"), path))
    return sorted(found)


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 64
    top, out = argv[1], argv[2]
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    partial = out + ".part"
    with zipfile.ZipFile(partial, "w") as archive:
        for name, path in entries(top):
            st = os.stat(path)
            when = max(int(epoch) if epoch else int(st.st_mtime), DOS_EPOCH)
            info = zipfile.ZipInfo(name, date_time=time.gmtime(when)[:6])
            info.create_system = 3  # Unix, so that the mode below is read
            mode = 0o755 if st.st_mode & 0o111 else 0o644
            info.external_attr = (stat.S_IFREG | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as f:
                archive.writestr(info, f.read(), compresslevel=9)
    os.replace(partial, out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
