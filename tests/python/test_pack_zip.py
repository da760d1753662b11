"""The payload archive, read back byte by byte with a reader of our own (not
zipfile, which wrote it): every field that makes the archive deterministic and
acceptable to the setup program's strict reader."""
import struct
import zlib

import pytest

from packing import small_files

import pack_payload  # noqa: E402
import payload_zip  # noqa: E402

LOCAL = 0x04034B50
CENTRAL = 0x02014B50
END = 0x06054B50
DOS_TIME = 0  # 00:00:00
DOS_DATE = (0 << 9) | (1 << 5) | 1  # 1980-01-01


def parse(archive):
    """(local headers, central records, end record) as dicts."""
    end_at = archive.rindex(struct.pack("<I", END))
    (_, disk, cd_disk, here, total, cd_size, cd_offset, comment_length) = struct.unpack_from("<IHHHHIIH", archive, end_at)
    end = dict(disk=disk, cd_disk=cd_disk, here=here, total=total, cd_size=cd_size, cd_offset=cd_offset,
               comment_length=comment_length, at=end_at)
    central = []
    at = cd_offset
    for _ in range(total):
        fields = struct.unpack_from("<IHHHHHHIIIHHHHHII", archive, at)
        (signature, made_by, needed, flags, method, time, date, crc, csize, usize,
         name_length, extra_length, comment_length, disk_start, internal, external, offset) = fields
        assert signature == CENTRAL
        name = archive[at + 46:at + 46 + name_length]
        central.append(dict(made_by=made_by, needed=needed, flags=flags, method=method, time=time, date=date,
                            crc=crc, csize=csize, usize=usize, name=name, extra_length=extra_length,
                            comment_length=comment_length, disk_start=disk_start, internal=internal,
                            external=external, offset=offset))
        at += 46 + name_length + extra_length + comment_length
    assert at == cd_offset + cd_size == end_at
    local = []
    at = 0
    for record in central:
        assert at == record["offset"]
        (signature, needed, flags, method, time, date, crc, csize, usize, name_length, extra_length) = \
            struct.unpack_from("<IHHHHHIIIHH", archive, at)
        assert signature == LOCAL
        name = archive[at + 30:at + 30 + name_length]
        data_at = at + 30 + name_length + extra_length
        data = archive[data_at:data_at + csize]
        local.append(dict(needed=needed, flags=flags, method=method, time=time, date=date, crc=crc, csize=csize,
                          usize=usize, name=name, extra_length=extra_length, data=data))
        at = data_at + csize  # no data descriptor may follow
    assert at == end["cd_offset"], "bytes between the last entry and the central directory"
    return local, central, end


@pytest.fixture(scope="module")
def packed():
    files = small_files()
    files["vendor/empty.txt"] = b""
    files["vendor/noise.bin"] = bytes(range(256)) * 64
    archive, manifest, entries = pack_payload.build(files, b"MZ launcher", 1, "0.1.0")
    return archive, manifest, entries


def test_every_entry_is_a_plain_deflated_msdos_file_with_fixed_time(packed):
    archive, manifest, entries = packed
    local, central, end = parse(archive)
    expected = entries + [("volmar-payload.json", manifest)]
    assert [record["name"].decode("ascii") for record in central] == [name for name, _ in expected]
    for (name, data), head, record in zip(expected, local, central):
        assert record["made_by"] >> 8 == 0, name  # host MS-DOS
        # Archive attribute only: no directory bit (0x10), no Unix mode in the high half.
        assert record["external"] == 0x20 and record["internal"] == 0, name
        assert record["extra_length"] == 0 and head["extra_length"] == 0, name
        assert record["comment_length"] == 0, name
        assert record["flags"] == 0 and head["flags"] == 0, name  # no data descriptor, no UTF-8 flag
        assert record["method"] == head["method"] == 8, name
        assert (record["time"], record["date"]) == (head["time"], head["date"]) == (DOS_TIME, DOS_DATE), name
        assert record["usize"] == head["usize"] == len(data), name
        assert record["csize"] == head["csize"], name
        assert record["crc"] == head["crc"] == zlib.crc32(data), name
        assert record["disk_start"] == 0
        assert not record["name"].endswith(b"/")
        assert zlib.decompress(head["data"], -15) == data, name
    assert end["comment_length"] == 0 and end["total"] == end["here"] == len(expected)
    assert end["at"] + 22 == len(archive)


def test_packing_is_a_pure_function_of_names_and_bytes():
    entries = [("a.txt", b"alpha"), ("b/c.bin", bytes(1000))]
    first = payload_zip.pack(entries)
    assert payload_zip.pack(list(entries)) == first
    assert payload_zip.pack([("a.txt", b"alphA"), ("b/c.bin", bytes(1000))]) != first
