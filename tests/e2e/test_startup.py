"""Start-up of the real binary: routing to the entry points, the .env import and the help pages
answered before anything runs."""

import subprocess

import pytest

from conftest import TARN


def test_empty_and_capitalised_scheme_reach_the_dispatcher(tarn):
    # The empty command line is the console, whose first step is the login.
    r = tarn.run(input="")
    assert "[connector]" not in r.stderr
    assert "not logged in — run `tarn login` first" in r.stderr
    r = tarn.run("WSS://x")
    assert "[connector]" not in r.stderr
    assert "unknown command 'WSS://x'" in r.stderr


def test_ws_url_reaches_the_tunnel_connector(tarn):
    # The connector retries an unreachable edge for ever; its first lines are enough here.
    lines = tarn.first_stderr_lines(2, "ws://127.0.0.1:1/t/x", "localhost:9", env={"TARNKIT_RECONNECT_MS": "50"})
    assert lines[0] == "[tarn] tunnel=ws://127.0.0.1:1/t/x -> local=localhost:9 (token: none)"
    assert lines[1].startswith("[connector] session ended: ")


def test_a_env_file_that_is_not_utf8_is_skipped_whole(tarn, tmp_path):
    # With TARN_HOME and HOME unset the .env file is ./.tarn/.env.
    work = tmp_path / "w"
    (work / ".tarn").mkdir(parents=True)
    (work / ".tarn" / ".env").write_bytes(b"garbage line\n=x\n\xff\n")
    lines = tarn.first_stderr_lines(1, "ws://127.0.0.1:1/t/x", env={"TARN_HOME": None, "HOME": None}, cwd=work)
    assert lines[0].startswith("[tarn] tunnel=ws://127.0.0.1:1/t/x")


def test_env_values_are_imported(tarn, tmp_path):
    # A valid UTF-8 .env: quoted values lose their quotes, comments and odd lines are skipped, and a
    # key the environment already has keeps its inherited value.
    (tmp_path / "home" / ".env").write_text(
        "# réglages — comment\n"
        "LOCAL_ADDR = \"localhost:7777\"\n"
        "  # indented comment\n"
        "no equals sign\n"
        "TARNKIT_TUNNEL_TOKEN='abc'\n"
        "LOCAL_ADDR=localhost:1\n",
        encoding="utf-8")
    lines = tarn.first_stderr_lines(1, "ws://127.0.0.1:1/t/x")
    assert lines[0] == "[tarn] tunnel=ws://127.0.0.1:1/t/x -> local=localhost:7777 (token: set)"
    lines = tarn.first_stderr_lines(1, "ws://127.0.0.1:1/t/x", env={"LOCAL_ADDR": ""})
    assert lines[0] == "[tarn] tunnel=ws://127.0.0.1:1/t/x -> local= (token: set)"


@pytest.mark.parametrize("args", [["--help"], ["--version"], ["version"], ["status", "--help"],
                                  ["workspace", "--help"]])
def test_a_page_that_cannot_be_written_fails(tarn, args):
    with open("/dev/full", "w") as full:
        r = subprocess.run([TARN, *args], env=tarn.env, stdout=full, stderr=subprocess.PIPE, text=True,
                           timeout=60)
    assert r.returncode == 1, args
    assert r.stderr == "error: could not write to standard output: No space left on device\n", args


UPDATE_HELP = """tarn update — bring THIS machine's connector up to the latest published release

USAGE
  tarn update                    What this machine runs, what the release offers, what it costs
  tarn update --yes              Apply it
  tarn update --allow-downgrade --yes
                                 Install an OLDER published release deliberately
  tarn update --pin              HOLD this machine on the build it is running now
  tarn update --pin <ver>[@<commit>]
                                 Hold it on a version, or on one exact build
  tarn update --unpin            Release the hold

A PIN BEATS the channel, the rollout percentage and auto-apply, so nothing installs over it by
hand or by itself until you --unpin. Reach for it when this box carries work the published
release does not have yet: a bare --pin asks the running daemon for its version AND commit and
holds that exact build, which is the only form that helps when two different builds share one
version string — a version alone is a SET of builds and --allow-downgrade cannot separate them,
because they compare equal. A pin needs no network and no credential: policy is local.

Fetches the release manifest from this machine's own login server, verifies the archive against
the manifest's sha256 pin, confirms the staged binary reports the build the manifest names,
stands up a rescue node, swaps, restarts, and then checks WHICH build answered the control
socket. Anything else rolls back automatically and this command exits NON-ZERO.
It never reports success on "the update was started".

WHAT IT COSTS, measured (#0306): the daemon restarts, so one in-flight agent turn drains (~10s)
and `tarn session send` is refused for about 19s. Sessions RESUME on the same transcript
afterwards — no session is deleted and no context is lost.

THIS MACHINE ONLY. To update a machine you are not on, `tarn fleet roll -m <machine>` asks it to
update itself — but that reports the upgrade STARTED, not that it finished, and a machine's build
commit does not cross the mesh yet (#0311), so there is currently no way to confirm afterwards
that a remote update worked. Treat it as a request, not a result.

RELATED
  tarn self check                Read-only verdict from the signed update catalog
  tarn machine swap <binary>     Same swap, from a binary you already have (no manifest)
"""


def test_update_help_is_printed_before_anything_runs(tarn):
    for args in (["update", "--help"], ["update", "--yes", "-h"]):
        r = tarn.run(*args)
        assert (r.returncode, r.stdout, r.stderr) == (0, UPDATE_HELP, ""), args
