"""Changes made to accounts while a token refresh is on its way: the refresh stores only the new
tokens on the account as it is then, and never brings back an account deleted meanwhile."""

import json
import os

from test_machine import daemons, login, wait_for  # noqa: F401
from test_oauth import oauth_account, stored, token_requests, write_accounts


def test_a_refresh_keeps_edits_and_deletions_made_while_it_ran(tarn, standin, daemons):  # noqa: F811
    write_accounts(tarn.home, [oauth_account("keep", "Keep one", "r-keep", 2),
                               oauth_account("gone", "Gone one", "r-gone", 2)])
    standin.switch(oauth_token_delay_ms=3000)
    login(tarn, standin)
    d = daemons({"TARN_ANTHROPIC_OAUTH_BASE": standin.url})
    path = os.path.join(tarn.home, "accounts.json")

    def edit(change):
        data = json.load(open(path))
        data["accounts"] = change(data["accounts"])
        json.dump(data, open(path, "w"))

    # While the first exchange waits the account is renamed and given a model and a base; while the
    # second waits its account is deleted.
    assert wait_for(lambda: len(token_requests(standin)) == 1), d.lines()
    edit(lambda accounts: [{**a, "label": "Renamed", "model": "opus", "baseUrl": "https://gw.example"}
                           if a["id"] == "keep" else a for a in accounts])
    assert wait_for(lambda: len(token_requests(standin)) == 2), d.lines()
    edit(lambda accounts: [a for a in accounts if a["id"] != "gone"])
    failed = "[oauth] refresh failed for account Gone one: the refreshed tokens could not be stored: account was removed"
    assert wait_for(lambda: failed in d.lines()), d.lines()
    assert "[oauth] refreshed anthropic-oauth account Keep one" in d.lines()
    now = stored(tarn.home)
    assert list(now) == ["keep"]
    assert (now["keep"]["label"], now["keep"]["model"], now["keep"]["baseUrl"]) == ("Renamed", "opus", "https://gw.example")
    assert now["keep"]["accessToken"] == "at-1" and now["keep"]["refreshToken"] == "rt-1"
    assert d.stop() == 0
