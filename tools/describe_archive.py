"""Prints the size, entry count and SHA-256 of a payload archive: the figures
that the release team publishes beside the setup program."""
import hashlib
import pathlib
import sys
import zipfile


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: describe_archive.py ARCHIVE", file=sys.stderr)
        return 2
    path = pathlib.Path(sys.argv[1])
    data = path.read_bytes()
    with zipfile.ZipFile(path) as archive:
        entries = len(archive.infolist())
    print(f"payload archive: {path}")
    print(f"  size:    {len(data)} bytes")
    print(f"  entries: {entries}")
    print(f"  sha256:  {hashlib.sha256(data).hexdigest()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
