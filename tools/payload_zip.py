"""Deterministic ZIP packing of the payload.

Same files in, same bytes out: every entry is deflated at level 9 with a fixed
MS-DOS timestamp (1980-01-01 00:00:00), made on "MS-DOS" (host 0) with only the
archive attribute (0x20: a plain regular file), without extra fields, data
descriptors, directory entries or an archive comment. Entries are written in the
order given; the caller sorts them.

Python's zipfile writes exactly that when every ZipInfo field is set here and
the archive goes to a seekable buffer (a data descriptor is only used for
unseekable output, a ZIP64 extra field only past 4 GiB, which the limits rule
out). tests/python/test_pack_zip.py reads the bytes back field by field.
"""
import io
import zipfile

FIXED_DATE_TIME = (1980, 1, 1, 0, 0, 0)
HOST_MSDOS = 0
# FILE_ATTRIBUTE_ARCHIVE: an ordinary file. It also has to be non-zero, since
# zipfile replaces an attribute word of 0 by the Unix mode 0600, which would be
# meaningless under host MS-DOS.
MSDOS_ARCHIVE_ATTRIBUTE = 0x20
COMPRESS_LEVEL = 9


def pack(entries):
    """ZIP archive bytes of `entries`, a sequence of (name, bytes), in that order."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=zipfile.ZIP_DEFLATED, allowZip64=False) as archive:
        for name, data in entries:
            info = zipfile.ZipInfo(name, FIXED_DATE_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = HOST_MSDOS
            info.create_version = 20
            info.extract_version = 20
            info.external_attr = MSDOS_ARCHIVE_ATTRIBUTE
            info.internal_attr = 0
            info.extra = b""
            info.comment = b""
            archive.writestr(info, data, compresslevel=COMPRESS_LEVEL)
        archive.comment = b""
    return buffer.getvalue()
