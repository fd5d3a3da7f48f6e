"""`tarn brief`: its usage, its refusals, and a briefing without a login."""

USAGE = ("tarn brief — what needs you in this workspace, and what changed\n\nUSAGE\n  tarn brief [--json] [--since "
         "<hours>]\n\n  The agent half of the workspace dashboard. Decisions first: what has STOPPED until a\n  human "
         "moves, then what is running, then what you can open.\n\n  Every item carries its `@ref` and the exact "
         "command that acts on it, so what you read\n  is what you run.\n\nFLAGS\n  --json           the briefing "
         "as data, for a workflow to pipe\n  --since <hours>  how far back \"what changed\" reaches (default 16)\n\n"
         "SEE ALSO\n  tarn lab         the same workspace as an INVENTORY — what is in here, by kind\n")


def test_usage_refusals_and_no_login(tarn):
    for args in (["brief", "--help"], ["brief", "help"], ["briefing", "-h"]):
        r = tarn.run(*args)
        assert (r.returncode, r.stdout, r.stderr) == (0, USAGE, ""), args
    r = tarn.run("brief", "now")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "error: unknown: tarn brief now\n\n" + USAGE + "\n"
    r = tarn.run("brief", "--since=4")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == ("error: tarn brief: `--since=4` — this CLI takes `--since <value>` with a space, not "
                        "`--since=<value>`. Nothing was written; re-run with the value as its own argument.\n")
    r = tarn.run("brief", "--json", "--since", "48")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "error: not logged in — run `tarn login` first\n")
