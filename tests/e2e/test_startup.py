"""Start-up of the real binary: routing to the entry points and the .env import."""


def test_empty_and_capitalised_scheme_reach_the_dispatcher(tarn):
    r = tarn.run()
    assert "[connector]" not in r.stderr
    assert "`tarn start`" in r.stderr
    r = tarn.run("WSS://x")
    assert "[connector]" not in r.stderr
    assert "unknown command 'WSS://x'" in r.stderr


def test_ws_url_reaches_the_tunnel_connector(tarn):
    r = tarn.run("ws://127.0.0.1:1/t/x", "localhost:9")
    assert "[connector]" in r.stderr
    assert r.returncode != 0


def test_unreadable_env_lines_do_not_stop_start_up(tarn, tmp_path):
    # With TARN_HOME and HOME unset the .env file is ./.tarn/.env.
    work = tmp_path / "w"
    (work / ".tarn").mkdir(parents=True)
    (work / ".tarn" / ".env").write_bytes(b"garbage line\n=x\n\xff\n")
    r = tarn.run("ws://127.0.0.1:1/t/x", env={"TARN_HOME": None, "HOME": None}, cwd=work)
    assert "[connector]" in r.stderr
    assert "fatal" not in r.stderr
