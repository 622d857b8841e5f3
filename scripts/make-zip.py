#!/usr/bin/env python3
"""Zips the files under DIR into OUT so that the bytes depend on the files'
names and contents only: entries sorted by name, all dated SOURCE_DATE_EPOCH,
modes 644 or 755, one compression level.

    make-zip.py OUT DIR
"""
import os
import sys
import time
import zipfile

ZIP_EPOCH = 315532800  # 1980-01-01, the earliest time a zip entry can hold


def main():
    out, top = sys.argv[1:]
    epoch = max(int(os.environ["SOURCE_DATE_EPOCH"]), ZIP_EPOCH)
    date_time = time.gmtime(epoch)[:6]
    paths = []
    for directory, _, files in os.walk(top):
        paths += [os.path.relpath(os.path.join(directory, f), top) for f in files]
    with zipfile.ZipFile(out, "w") as archive:
        for path in sorted(paths):
            info = zipfile.ZipInfo(path.replace(os.sep, "/"), date_time)
            info.create_system = 3  # Unix, so that unzip keeps the modes below
            mode = 0o755 if os.access(os.path.join(top, path), os.X_OK) else 0o644
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(os.path.join(top, path), "rb") as f:
                archive.writestr(info, f.read(), compresslevel=9)
    return 0


if __name__ == "__main__":
    sys.exit(main())
