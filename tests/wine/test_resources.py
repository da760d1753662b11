"""The Windows programs' resources, read back from the built files: the
application manifest, the version information from the release settings and
the VOLMAR icon."""
import struct
import xml.etree.ElementTree as ET

import pefile
import pytest

import winetools
from buildpaths import windows_build
from launcher_home import build_setting, launcher_exe

ASM1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
WS2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
WS2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
WINDOWS_10 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"

PROGRAMS = {
    "setup": (lambda: winetools.build_output("VOLMAR-Setup.exe"), "VOLMAR Setup", "VOLMAR-Setup"),
    "launcher": (launcher_exe, "VOLMAR Launcher", "VOLMAR-Launcher"),
}


@pytest.fixture(params=sorted(PROGRAMS), scope="module")
def program(request):
    locate, description, name = PROGRAMS[request.param]
    path = locate()
    pe = pefile.PE(str(path))
    yield pe, description, name
    pe.close()


def resources(pe, kind):
    """{id: bytes} of one resource type (the first language of each)."""
    out = {}
    for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id == pefile.RESOURCE_TYPE[kind]:
            for item in entry.directory.entries:
                data = item.directory.entries[0].data.struct
                out[item.id] = pe.get_data(data.OffsetToData, data.Size)
    return out


def test_manifest(program):
    pe, _, _ = program
    manifests = resources(pe, "RT_MANIFEST")
    assert list(manifests) == [1], "one manifest, the one a process is created with"
    root = ET.fromstring(manifests[1])
    level = root.find(f"{ASM3}trustInfo/{ASM3}security/{ASM3}requestedPrivileges/{ASM3}requestedExecutionLevel")
    assert (level.get("level"), level.get("uiAccess")) == ("asInvoker", "false")
    assert [os.get("Id") for os in root.iter(f"{COMPAT}supportedOS")] == [WINDOWS_10]
    settings = root.find(f"{ASM3}application/{ASM3}windowsSettings")
    assert settings.find(f"{WS2005}dpiAware").text == "true/pm"
    assert settings.find(f"{WS2016}dpiAwareness").text == "PerMonitorV2"
    assert settings.find(f"{WS2016}longPathAware").text == "true"
    controls = [a.attrib for a in root.iter(f"{ASM1}assemblyIdentity")
                if a.get("name") == "Microsoft.Windows.Common-Controls"]
    assert len(controls) == 1
    assert (controls[0]["version"], controls[0]["publicKeyToken"]) == ("6.0.0.0", "6595b64144ccf1df")


def test_version_information_from_the_release_settings(program):
    pe, description, name = program
    version = build_setting("VOLMAR_LAUNCHER_VERSION")
    numbers = [int(n) for n in version.split("-")[0].split(".")[:3]] + [int(build_setting("VOLMAR_RELEASE_SEQUENCE"))]
    text = ".".join(map(str, numbers))
    strings = {}
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    assert strings == {
        "CompanyName": build_setting("VOLMAR_COMPANY_NAME"),
        "FileDescription": description,
        "FileVersion": text,
        "InternalName": name,
        "LegalCopyright": build_setting("VOLMAR_COPYRIGHT"),
        "OriginalFilename": name + ".exe",
        "ProductName": "VOLMAR",
        "ProductVersion": text,
    }
    fixed = pe.VS_FIXEDFILEINFO[0]
    for ms, ls in ((fixed.FileVersionMS, fixed.FileVersionLS), (fixed.ProductVersionMS, fixed.ProductVersionLS)):
        assert [ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF] == numbers


def test_icon_is_the_volmar_icon(program):
    pe, _, _ = program
    ico = (windows_build() / "CMakeCache.txt").read_text(encoding="utf-8")
    ico_path = next(line.split("=", 1)[1] for line in ico.splitlines() if line.startswith("VOLMAR_ICON_FILE:"))
    data = open(ico_path, "rb").read()
    _, kind, count = struct.unpack_from("<HHH", data, 0)
    assert kind == 1
    images = []
    for i in range(count):
        size, offset = struct.unpack_from("<II", data, 6 + 16 * i + 8)
        images.append(data[offset:offset + size])
    groups = resources(pe, "RT_GROUP_ICON")
    assert list(groups) == [1], "the main icon is the first group"
    group = groups[1]
    assert struct.unpack_from("<HHH", group, 0) == (0, 1, count)
    icons = resources(pe, "RT_ICON")
    in_group = [icons[struct.unpack_from("<H", group, 6 + 14 * i + 12)[0]] for i in range(count)]
    assert in_group == images
