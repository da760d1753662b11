"""Helpers of the payload build tests: the build tools on the module path and a
small payload tree that meets every rule, made in code."""
import pathlib
import sys

REPO = pathlib.Path(__file__).resolve().parents[2]
TOOLS = REPO / "tools"
PAYLOAD = REPO / "payload"
if str(TOOLS) not in sys.path:
    sys.path.insert(0, str(TOOLS))

BOM = b"\xef\xbb\xbf"

PUBLIC_KEY = (
    b"-----BEGIN PUBLIC KEY-----\n"
    b"MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
    b"-----END PUBLIC KEY-----\n"
)
PRIVATE_KEY = (
    b"-----BEGIN PRIVATE KEY-----\n"
    b"MC4CAQAwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC\n"
    b"-----END PRIVATE KEY-----\n"
)


def small_files():
    """{name: bytes} of a complete small payload, without launcher and manifest."""
    script = BOM + "Write-Host 'VOLMAR — проверка'\r\n".encode("utf-8")
    python = b"print('volmar')\n"
    return {
        "Install-Player.ps1": script,
        "installer/Setup-Player.ps1": script,
        "installer/SetupWorker.ps1": script,
        "installer/bootstrap-python.ps1": script,
        "installer/Uninstall-Player.ps1": script,
        "installer/app_update.py": python,
        "installer/app_health.py": python,
        "installer/app_remove.py": python,
        "installer/client_engine.py": python,
        "launcher/PlayerLauncher.ps1": script,
        "launcher/assets/VOLMAR.ico": b"\x00\x00\x01\x00",
        "launcher/release-public.pem": PUBLIC_KEY,
        "launcher/launcher-config.json": b'{"public_origin": "https://updates.example.org/", "release_key_id": "k"}\n',
        "MOD_LOCK.json": b'{"schema": 1, "mods": []}\n',
        "RUNTIME_LOCK.json": b'{"schema": 1, "runtimes": {}}\n',
        "LICENSE.txt": b"MIT\n",
    }


def write_tree(folder, files):
    folder = pathlib.Path(folder)
    for name, data in files.items():
        path = folder.joinpath(*name.split("/"))
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return folder
