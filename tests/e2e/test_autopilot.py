"""`tarn session autopilot` (and its other names) from the real binary: the usage line, the
argument refusals, the help text, and a missing login refused before anything is sent."""

import os

HERE = os.path.dirname(os.path.abspath(__file__))


def spec_help():
    with open(os.path.join(HERE, "autopilot_help.txt")) as f:
        return f.read()


def test_refusals_name_what_is_wrong(tarn):
    cases = [
        (["session", "autopilot", "s1"], 'usage: tarn session autopilot <session-id> --goal "<what done means>"'),
        (["session", "autopilot", "s1", "--goal", "g", "--mode", "x"],
         "autopilot: --mode must be 'smart' or 'ralph' (got 'x')"),
        (["session", "steer", "s1", "--goal", "  "], "steer: --goal is required"),
        (["session", "auto-pilot", "s1", "--goal", "g", "--oracle", " "], "steer: --oracle needs a command"),
        (["session", "autopilot", "s1", "--goal", "g"], "not logged in"),
    ]
    for args, text in cases:
        r = tarn.run(*args)
        assert r.returncode == 1 and text in r.stderr, (args, r.stderr)
        assert r.stdout == ""


def test_help_prints_the_help_text_exactly(tarn):
    for verb in ("autopilot", "steer", "auto-pilot"):
        r = tarn.run("session", verb, "--help")
        assert r.returncode == 0, r.stderr
        assert r.stdout == spec_help(), r.stdout
