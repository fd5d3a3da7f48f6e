"""`tarn fleet ensure`: only a local binary shipped verified is installed; an unreadable one is
refused before anything reaches a machine, and without `--from` the verb stays refused."""

from test_hosts import world  # noqa: F401  (fixture)
from test_machine import daemons  # noqa: F401  (fixture)
from test_ssh import runs


def test_ensure_needs_a_readable_local_binary(world, standin, tmp_path):
    client, _ = world
    standin.reset()
    r = client.run("fleet", "ensure", "--from", str(tmp_path / "missing"), "-m", "box")
    assert r.returncode == 1
    assert f"cannot read {tmp_path}/missing: No such file or directory" in r.stderr
    assert "shipping" not in r.stdout
    assert runs(standin, "tarnkit-machine-box") == []

    for words in (["ensure"], ["ensure", "--from"]):
        r = client.run("fleet", *words)
        assert r.returncode == 1
        assert "it would run a downloaded installer unverified" in r.stderr
