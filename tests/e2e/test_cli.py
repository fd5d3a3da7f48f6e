"""The command-line spine of the real binary: top-level help, version, unknown words, retired
words, per-command help and the families that are not in this build yet."""

import re

import pytest

TOP_TITLE = "\ntarn — Tarnkit AI workspace on Vexil (mesh)\n"


def test_three_help_words_print_the_same_top_level_help(tarn):
    outs = []
    for word in ("--help", "-h", "help"):
        r = tarn.run(word)
        assert r.returncode == 0, word
        assert r.stderr == "", word
        outs.append(r.stdout)
    assert outs[0] == outs[1] == outs[2]
    assert outs[0].startswith(TOP_TITLE) and outs[0].endswith("\n\n")
    for heading in ("Quick start — spawn an agent to do a task (autonomous by default):", "Commands:",
                    "Environment variables:"):
        assert "\n" + heading + "\n" in outs[0]


def test_version_words_print_two_forms_with_one_commit(tarn):
    commits = set()
    for word, prefix in (("--version", "tarn version: "), ("-v", "tarn version: "),
                         ("version", "tarn "), ("-V", "tarn ")):
        r = tarn.run(word)
        assert r.returncode == 0, word
        m = re.fullmatch(re.escape(prefix) + r"0\.2\.288 \(([0-9a-f]{12}|unknown)\)\n", r.stdout)
        assert m, (word, r.stdout)
        commits.add(m.group(1))
    assert len(commits) == 1


@pytest.mark.parametrize("args,err", [
    (["stauts"], "error: unknown command 'stauts' — did you mean `tarn status`?  (`tarn --help` for all)\n"),
    (["doctr"], "error: unknown command 'doctr' (try `tarn --help`)\n"),
    (["gui"], "error: unknown command 'gui' (try `tarn --help`)\n"),
    (["Status"], "error: unknown command 'Status' (try `tarn --help`)\n"),
    (["Session", "list"], "error: unknown command 'Session' (try `tarn --help`)\n"),
    (["WSS://x"], "error: unknown command 'WSS://x' (try `tarn --help`)\n"),
    (["xyzzy-plugh"], "error: unknown command 'xyzzy-plugh' (try `tarn --help`)\n"),
    (["frobnicate", "--help"], "error: unknown command 'frobnicate' (try `tarn --help`)\n"),
])
def test_unknown_words_are_refused_with_the_nearest_word(tarn, args, err):
    r = tarn.run(*args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", err)


RETIRED = {
    "attach": "`tarn attach <ws>` is now `tarn machine attach <ws>` (and it no longer needs a browser).\n"
              "  tarn machine attach <ws> [--no-agent]   serve one more workspace you OWN\n"
              "  tarn machine attach <ws> --key <code>   …one you do not own, on a key minted there\n"
              "  tarn machine attach <ws> --restart      …and start serving it now",
    "detach": "`tarn detach <ws>` is now `tarn machine detach <ws>` — it removes the attachment AND closes "
              "the live connection.",
    "studio": "`tarn studio …` is gone — it was renamed, and there is no `studio` any more.\n"
              "Finished work lives in a COLLECTION; one published thing is a CREATION:\n"
              "  tarn collection search \"<what you are about to do>\" --json   before: already done?\n"
              "  tarn collection show <slug>                              ITS GUIDELINES first\n"
              "  tarn collection publish <./dir> --to <slug> --title \"…\" --summary \"…\"\n"
              "  tarn creations read <creationId>                         one creation\n"
              "  tarn collection claim <creationId>                       take a task\n"
              "If a skill on this machine told you to run `tarn studio`, it is STALE: refresh with\n"
              "`tarn skills sync` (a retired skill is removed) and read `tarnkit-collection`.",
}


@pytest.mark.parametrize("word", sorted(RETIRED))
def test_retired_words_say_what_replaced_them(tarn, word):
    for args in ([word], [word, "ws-1", "--no-agent"], [word, "--help"]):
        r = tarn.run(*args)
        assert (r.returncode, r.stdout, r.stderr) == (1, "", "error: " + RETIRED[word] + "\n"), args


SIMPLE = ["logout", "login", "whoami", "fix", "doctor", "status", "list", "ls", "shared", "workspaces",
          "hosts", "expose", "unexpose", "start", "install", "update", "federate", "gui"]


def test_simple_commands_print_their_help_and_run_nothing(tarn):
    for word in SIMPLE:
        long = tarn.run(word, "--help")
        assert long.returncode == 0 and long.stderr == "", word
        assert long.stdout.startswith("tarn " + word + " "), word
        assert long.stdout.endswith("\n")
        short = tarn.run(word, "extra", "-h")
        assert short.stdout == long.stdout, word
    # Only the two flags ask for help: `logout help` signs out.
    r = tarn.run("logout", "help")
    assert r.returncode == 0 and r.stdout == "daemon not running\nLogged out (credentials removed).\n"


def test_status_help_is_the_table_entry(tarn):
    r = tarn.run("status", "--help")
    assert r.stdout.startswith("tarn status — daemon + login status (alias for `tarn daemon status`)\n")


@pytest.mark.parametrize("args,first_line", [
    (["token", "--help"], "tarn token — manage scoped agent tokens"),
    (["tunnels", "list", "-h"], "tarn tunnel — the public URLs this account owns, and which of them SURVIVE "
                                "a re-publish"),
    (["ws", "--json", "--help"], "tarn workspace — manage workspaces"),
    (["perm", "--help"], "tarn permission — view/grant/revoke authority"),
    (["domain", "--help"], "tarn domain — serve a tunnel on a hostname you own (a CNAME, like GitHub Pages)"),
    (["user", "-h"], "tarn user — show the logged-in identity"),
    (["profile", "--help"], "tarn profile — your @handle in the user directory"),
])
def test_account_families_answer_help_before_running(tarn, args, first_line):
    r = tarn.run(*args)
    assert r.returncode == 0 and r.stderr == ""
    assert r.stdout.split("\n")[0] == first_line


@pytest.mark.parametrize("args,first_line", [
    (["org", "mount", "--help"], "tarn org mount — what an ORGANIZATION holds (docs/design/org-mounts.md)"),
    (["daemon", "auth", "--help"], "tarn machine auth — Configure how agent subprocesses authenticate to Anthropic "
                                   "(claude and pi)"),
])
def test_verbs_with_help_of_their_own_are_not_given_the_family_page(tarn, args, first_line):
    r = tarn.run(*args)
    assert r.returncode == 0 and r.stderr == ""
    assert r.stdout.split("\n")[0] == first_line
