"""The journeys share one prefix and run in order, each starting where the one
before left the player's machine; this file reports one line per journey and
the totals last."""
import shutil

import pytest

import journey

_results = {"passed": 0, "failed": 0}


@pytest.fixture(scope="session")
def bed(tmp_path_factory) -> journey.Bed:
    if shutil.which("wine") is None:
        pytest.fail("wine is not installed (scripts/install-deps.sh installs it)")
    bed = journey.Bed(tmp_path_factory.mktemp("journey"))
    bed.install_bridge()
    return bed


def pytest_runtest_logreport(report):
    if report.when == "call" or (report.when == "setup" and report.outcome != "passed"):
        passed = report.outcome == "passed"
        _results["passed" if passed else "failed"] += 1
        name = report.nodeid.split("::")[-1]
        print(f"\n{'ok  ' if passed else 'FAIL'} {name} ({report.duration:.1f} s)", flush=True)


def pytest_unconfigure(config):
    # After pytest's own summary, so that the totals are the last line.
    print(f"{_results['passed']} passed, {_results['failed']} failed", flush=True)
