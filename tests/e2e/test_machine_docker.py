"""`tarn machine start --docker` against the fake runtime: the banner and the exact run line (values
passed by name only, the guard-approved absolute path mounted), the container's end as reported,
and every refusal that must leave the runtime unasked."""

import os
import stat

import pytest

import fake_docker

BANNER_END = "  Ctrl-C ends it. Nothing is installed on this computer.\n\n"
NO_KEY = ("  ⚠ TARN_KEY is not set, so this will join nothing. Ask the workspace owner for a contribution key "
          "(`tarn machine key mint`).\n")


@pytest.fixture
def lend(tarn, tmp_path):
    """The fake runtime first on PATH, an image it holds, a key, and a work folder with src/ and proj/."""
    env = fake_docker.setup(tmp_path / "rt", images=["img:1"], config={"run-exit": 0})
    env.update(TARN_SANDBOX_IMAGE="img:1", TARN_KEY="k-123", HOME=str(tmp_path / "user"))
    w = tmp_path / "w"
    (w / "src").mkdir(parents=True)
    (w / "proj").mkdir()
    (tmp_path / "user").mkdir()

    def run(*args, cwd=w, **more):
        return tarn.run("machine", "start", "--docker", *args, env=dict(env, **more), cwd=str(cwd))
    run.env, run.w = env, w
    return run


def runs(env):
    return [c for c in fake_docker.journal(env) if c["argv"][:1] == ["run"]]


def test_banner_run_line_and_the_home_kept(tarn, lend):
    w = lend.w
    r = lend("--name", "My Box (2)!", "--mount", "./src:ro", "--mount", f"{w}/proj", ANTHROPIC_API_KEY="sk-secret")
    assert r.returncode == 0, r.stderr
    assert r.stdout == (
        'lending this computer\'s compute as "tarnkit-machine-my-box--2", in a container\n'
        "  runtime  docker\n"
        "  image    img:1\n"
        "  shared   ./src → /work/src (READ-ONLY)\n"
        f"  shared   {w}/proj → /work/proj (read-write)\n"
        "  agents   commands + agent sessions\n"
        "  passing  TARN_KEY, ANTHROPIC_API_KEY (by name)\n" + BANNER_END +
        "\nleft the workspace — nothing is left on this computer\n")

    [call] = runs(lend.env)
    home = os.path.join(tarn.home, "docker-machines", "tarnkit-machine-my-box--2", "home")
    real_w = os.path.realpath(w)
    labels = call["argv"][call["argv"].index("--label"):-1]
    assert call["argv"] == [
        "run", "--rm", "--init", "-i", "--name", "tarnkit-machine-my-box--2", "--pids-limit", "512", "--memory", "4g",
        "--cpus", "2", "--cap-drop", "ALL", "--security-opt", "no-new-privileges:true", "--read-only", "--tmpfs",
        "/tmp:exec,mode=1777,size=512m", "-v", f"{home}:/home/tarn", "-v", f"{real_w}/src:/work/src:ro",
        "-v", f"{real_w}/proj:/work/proj", "-e", "HOME=/home/tarn", "-e", "TARN_HOME=/home/tarn/.tarn",
        "-e", "TARN_AGENTS=1", "-e", "TARN_SUBSTRATE=container", "-e", "TARN_KEY", "-e", "ANTHROPIC_API_KEY",
        *labels, "img:1"]
    assert labels[:2] == ["--label", "io.vexil.tarn.sandbox=contributed-machine"]
    assert all(a == "--label" or a.startswith("io.vexil.tarn.") for a in labels)
    # The values reach the runtime through its environment, never through an argument.
    assert not any("sk-secret" in a or "k-123" in a for a in call["argv"])
    assert (call["env"]["TARN_KEY"], call["env"]["ANTHROPIC_API_KEY"]) == ("k-123", "sk-secret")
    for sub in ("", ".tarn", "work"):
        assert stat.S_IMODE(os.lstat(os.path.join(home, sub)).st_mode) == 0o700, sub


def test_the_containers_end_and_the_missing_key(lend):
    for code, err in ((64, "error: the container refused to start — see its message above\n"),
                      (3, "error: the container exited 3\n")):
        fake_docker.switch(lend.env, run_exit=code)
        r = lend()
        assert (r.returncode, r.stderr) == (1, err), r.stderr
        assert "left the workspace" not in r.stdout
    assert len(runs(lend.env)) == 2

    fake_docker.switch(lend.env, run_exit=0)
    r = lend("--no-agent", TARN_KEY=None)
    assert r.returncode == 0, r.stderr
    assert "  agents   commands only\n" + NO_KEY + BANNER_END in r.stdout
    assert "  shared   NOTHING of this computer — no file of yours is in the namespace\n" in r.stdout
    argv = runs(lend.env)[-1]["argv"]
    assert "TARN_AGENTS=0" in argv and "TARN_KEY" not in argv


def test_refusals_leave_the_runtime_unasked(tarn, lend, tmp_path):
    empty_bin = tmp_path / "empty-bin"
    empty_bin.mkdir()
    runtime_missing = ("error: no container runtime found (looked for docker, podman, nerdctl).\n\n"
                       "Install one (any is fine):\n")
    cases = [
        # Both missing: the runtime is the one reported.
        ([], dict(PATH=str(empty_bin), TARN_SANDBOX_IMAGE=None), runtime_missing),
        ([], dict(TARN_SANDBOX_IMAGE="  "), "error: no container image is configured, so there is nothing to "
                                            "start.\n  Set one:  tarn sandbox image "),
        (["--mount", "./src:abc"], {}, "error: --mount ./src:abc: abc is not a mode — use `:ro` for read-only "
                                       "or `:rw` for read-write\n"),
        (["--mount", ":ro"], {}, "error: --mount :ro has no path\n"),
        (["--mount", "./src", "--mount", tarn.home], {}, f"error: --mount {tarn.home}: refusing to mount"),
        (["--mount", "/run/podman/podman.sock"], {}, "error: --mount /run/podman/podman.sock: refusing to mount"),
        (["--mount", "/srv/a:b1"], {}, "error: --mount /srv/a:b1: a path holding `:` cannot be shared\n"),
        (["--name", "../../x", "--mount", "./src:a1"], {},
         "error: --mount ./src:a1: a path holding `:` cannot be shared\n"),
    ]
    for args, env, err in cases:
        r = lend(*args, **env)
        assert r.returncode == 1 and r.stdout == "" and r.stderr.startswith(err), (args, r.stderr)
    r = lend(PATH=str(empty_bin), TARN_SANDBOX_IMAGE=None)
    assert r.stderr.endswith("  ⚠ If you cannot install one, ask the workspace owner for a cloud machine instead — "
                             "you lose nothing.\n\nNothing was started. This refuses rather than running on your "
                             "computer unconfined — that is the whole point of `--docker`.\n"), r.stderr
    assert runs(lend.env) == []
    # A name that climbs stays a name: one home, below docker-machines/.
    assert sorted(os.listdir(tarn.home)) == ["docker-machines"]
    assert "tarnkit-machine-x" in os.listdir(os.path.join(tarn.home, "docker-machines"))
    assert not os.path.exists(tmp_path / "x")
