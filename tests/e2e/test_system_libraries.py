"""OpenSSL is loaded at the first call into it, not at every start: a command that needs no
cryptography runs where the library cannot be loaded, and one that needs it says which library it
could not load, writes nothing else and stops."""
import os

from conftest import Tarn


def test_only_a_command_that_uses_openssl_needs_it(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    tarn = Tarn(home)
    broken = tmp_path / "libs"
    broken.mkdir()
    # Signing needs libcrypto alone, which is loaded by its own name, not through libssl.
    (broken / "libcrypto.so.3").write_bytes(b"not a library\n")
    env = {"LD_LIBRARY_PATH": str(broken)}

    v = tarn.run("version", env=env)
    assert v.returncode == 0, v.stderr
    assert v.stdout.startswith("tarn ")

    k = tarn.run("release", "keygen", "--id", "t1", "--out", str(tmp_path / "t1.key"), env=env)
    assert k.returncode == 127, k.stdout + k.stderr
    assert k.stderr.startswith("tarn: cannot load libcrypto.so.3, which this command needs: "), k.stderr
    assert str(broken / "libcrypto.so.3") in k.stderr
    assert k.stdout == ""
    assert not os.path.exists(tmp_path / "t1.key")

    # The same command with the system's library.
    ok = tarn.run("release", "keygen", "--id", "t1", "--out", str(tmp_path / "t1.key"))
    assert ok.returncode == 0, ok.stderr
    assert os.path.getsize(tmp_path / "t1.key") == 83
