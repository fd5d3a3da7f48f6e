"""Start-up of the real binary: routing to the entry points and the .env import."""


def test_empty_and_capitalised_scheme_reach_the_dispatcher(tarn):
    r = tarn.run()
    assert "[connector]" not in r.stderr
    assert "`tarn start`" in r.stderr
    r = tarn.run("WSS://x")
    assert "[connector]" not in r.stderr
    assert "unknown command 'WSS://x'" in r.stderr


def test_ws_url_reaches_the_tunnel_connector(tarn):
    # The connector retries an unreachable edge for ever; its first lines are enough here.
    lines = tarn.first_stderr_lines(2, "ws://127.0.0.1:1/t/x", "localhost:9", env={"TARNKIT_RECONNECT_MS": "50"})
    assert lines[0] == "[tarn] tunnel=ws://127.0.0.1:1/t/x -> local=localhost:9 (token: none)"
    assert lines[1].startswith("[connector] session ended: ")


def test_unreadable_env_lines_do_not_stop_start_up(tarn, tmp_path):
    # With TARN_HOME and HOME unset the .env file is ./.tarn/.env.
    work = tmp_path / "w"
    (work / ".tarn").mkdir(parents=True)
    (work / ".tarn" / ".env").write_bytes(b"garbage line\n=x\n\xff\n")
    lines = tarn.first_stderr_lines(1, "ws://127.0.0.1:1/t/x", env={"TARN_HOME": None, "HOME": None}, cwd=work)
    assert lines[0].startswith("[tarn] tunnel=ws://127.0.0.1:1/t/x")
