"""What the installation procedure's runs cannot show.

Install-Player.ps1 and bootstrap-python.ps1 are run for real by the Pester suites
in tests/powershell/install (with the real engines, named mutexes and a local
download server). Those runs set the bootstrap's expected archive size, digest
and address to a fixture's, so the pinned values that ship are checked here.
"""

import json
import pathlib
import re

REPO = pathlib.Path(__file__).resolve().parents[2]
PAYLOAD_SOURCE = REPO / "payload"


def test_runtime_pin_matches_the_payloads_runtime_lock():
    # The bootstrap keeps its own copy of the pin; it must be the one the payload
    # records for the game engine.
    bootstrap = (PAYLOAD_SOURCE / "installer" / "bootstrap-python.ps1").read_text(encoding="utf-8-sig")
    constants = dict(re.findall(r"^\$(VolmarPython\w+) = (?:\[long\])?'?([^'\r\n]*)'?\r?$", bootstrap, re.M))
    lock = json.loads((PAYLOAD_SOURCE / "RUNTIME_LOCK.json").read_text(encoding="utf-8"))
    pinned = lock["runtimes"]["python_windows"]
    assert constants["VolmarPythonVersion"] == pinned["version"]
    assert constants["VolmarPythonArchiveName"] == pinned["file"]
    assert int(constants["VolmarPythonArchiveSize"]) == pinned["size"]
    assert constants["VolmarPythonArchiveSha256"] == pinned["sha256"]
    assert constants["VolmarPythonDownloadUri"] == pinned["url"]
    assert pinned["url"].endswith("/%s/%s" % (pinned["version"], pinned["file"]))
