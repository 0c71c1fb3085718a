#!/usr/bin/env python3
"""Writes the hostile extension archives of the tests into OUT, one
<case>.tar.gz each, with python's tarfile, GNU tar and gzip."""

import gzip
import io
import os
import subprocess
import sys
import tarfile


def entry(name, data=b"", kind=tarfile.REGTYPE, **extra):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.size = len(data) if kind in (tarfile.REGTYPE, tarfile.CONTTYPE) else 0
    for key, value in extra.items():
        setattr(info, key, value)
    return info, io.BytesIO(data) if info.size else None


def write(out, case, entries, fmt=tarfile.PAX_FORMAT, pax_headers=None):
    with tarfile.open(os.path.join(out, case + ".tar.gz"), "w:gz", format=fmt, pax_headers=pax_headers) as tar:
        for info, data in entries:
            tar.addfile(info, data)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    write(out, "pax-global", [entry("extension.json", b"{}")], pax_headers={"comment": "global"})
    write(out, "contiguous", [entry("bin/worker", b"x", tarfile.CONTTYPE)], fmt=tarfile.USTAR_FORMAT)
    write(out, "duplicate", [entry("a//b", b"1"), entry("a/b", b"2")])
    write(out, "long-path", [entry("d/" + "x" * 511, b"1")])
    write(out, "symlink", [entry("link", kind=tarfile.SYMTYPE, linkname="/etc/passwd")])
    write(out, "hardlink", [entry("link", kind=tarfile.LNKTYPE, linkname="extension.json")])
    write(out, "fifo", [entry("pipe", kind=tarfile.FIFOTYPE)])
    write(out, "dot-root", [entry("./extension.json", b"{}")])
    write(out, "nested-manifest", [entry("a/extension.json", b"{}")])
    write(out, "too-many", [entry("f/%05d" % i) for i in range(4097)])
    # The most files an archive may hold: the count passes and the read goes
    # on to the manifest.
    write(out, "most-files", [entry("extension.json", b"{}")] + [entry("f/%05d" % i) for i in range(4095)])
    # A header that promises 100 bytes over a stream that ends after 10.
    info = tarfile.TarInfo("bin/worker")
    info.size = 100
    with gzip.open(os.path.join(out, "short.tar.gz"), "wb") as f:
        f.write(info.tobuf(tarfile.USTAR_FORMAT) + b"0123456789")
    # Declared sizes at and just over their limits, over streams that end
    # early: a size at its limit passes its check and fails on the content.
    for case, name, size in [("file-limit", "bin/worker", 4294967296), ("over-file-limit", "bin/worker", 4294967297),
                             ("manifest-limit", "extension.json", 1048576),
                             ("over-manifest-limit", "extension.json", 1048577)]:
        info = tarfile.TarInfo(name)
        info.size = size
        with gzip.open(os.path.join(out, case + ".tar.gz"), "wb") as f:
            f.write(info.tobuf(tarfile.USTAR_FORMAT) + b"{}")
    # GNU tar's own sparse entry.
    sparse_dir = os.path.join(out, "sparse-tree")
    os.makedirs(sparse_dir, exist_ok=True)
    with open(os.path.join(sparse_dir, "holes.bin"), "wb") as f:
        f.truncate(1 << 20)
        f.seek(1 << 19)
        f.write(b"x")
    subprocess.run(["tar", "--sparse", "--format=gnu", "-czf", os.path.join(out, "sparse.tar.gz"), "-C", sparse_dir,
                    "holes.bin"], check=True)
    subprocess.run(["tar", "--sparse", "--format=pax", "-czf", os.path.join(out, "pax-sparse.tar.gz"), "-C",
                    sparse_dir, "holes.bin"], check=True)
    # One gzip member after another.
    with open(os.path.join(out, "two-members.tar.gz"), "wb") as f:
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as tar:
            tar.addfile(*entry("extension.json", b"{}"))
        f.write(gzip.compress(buf.getvalue()) + gzip.compress(b"more"))


if __name__ == "__main__":
    main()
