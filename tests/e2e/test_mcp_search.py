"""`tarn __mcp_search`: the stdio web-search tool server against the search service stand-in."""

import json
import os

import pytest

from test_machine import daemons  # noqa: F401 (a fixture)


def serve(tarn, standin, *messages, creds=True, url=None, raw=None):
    env = {"TARN_SEARCH_URL": url if url is not None else standin.url + "///"}
    if creds:
        with open(os.path.join(tarn.home, "credentials.json"), "w") as f:
            json.dump({"server": standin.url, "token": "tok-123"}, f)
    text = raw if raw is not None else "".join(json.dumps(m) + "\n" for m in messages)
    r = tarn.run("__mcp_search", env=env, input=text, timeout=60)
    assert r.returncode == 0, r.stderr
    return [json.loads(line) for line in r.stdout.splitlines()]


def call(args, name="web_search", id=7):
    return {"jsonrpc": "2.0", "id": id, "method": "tools/call", "params": {"name": name, "arguments": args}}


def tool_text(reply):
    assert list(reply["result"]) == ["content", "isError"]
    return reply["result"]["content"][0]["text"], reply["result"]["isError"]


def searches(standin):
    return [e for e in standin.journal() if e.get("kind") == "http" and e.get("path") == "/search"]


def test_protocol_lines_notifications_and_errors(tarn, standin):
    raw = ('{"jsonrpc":"2.0","id":1,"method":"initialize"}\n'
           '{"jsonrpc":"2.0","method":"notifications/initialized"}\n'
           'nope\n'
           '{"jsonrpc":"2.0","id":null,"method":"x"}\n'
           '   \n'
           '{"jsonrpc":"2.0","id":"v","method":"initialize","params":{"protocolVersion":"2099-01-01"}}\r\n'
           '{"jsonrpc":"2.0","id":3,"method":"ping"}\n'
           '[1,2]\n'
           '{"jsonrpc":"2.0","id":4,"method":"tools/list"}')
    r = tarn.run("__mcp_search", input=raw, env={"TARN_SEARCH_URL": standin.url})
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == 6
    first = json.loads(lines[0])
    assert list(first) == ["jsonrpc", "id", "result"]
    assert first["result"] == {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                               "serverInfo": {"name": "vexil_search", "version": "0.0.1"}}
    bad = json.loads(lines[1])
    assert list(bad) == ["jsonrpc", "id", "error"] and bad["id"] is None
    assert bad["error"]["code"] == -32700 and bad["error"]["message"].startswith("parse error: ")
    assert json.loads(lines[2]) == {"jsonrpc": "2.0", "id": None,
                                    "error": {"code": -32601, "message": "method not found: x"}}
    assert json.loads(lines[3])["result"]["protocolVersion"] == "2099-01-01"
    assert json.loads(lines[4]) == {"jsonrpc": "2.0", "id": 3, "result": {}}
    tool = json.loads(lines[5])["result"]["tools"][0]
    assert list(tool) == ["name", "description", "inputSchema"] and tool["name"] == "web_search"
    assert "ALONGSIDE the built-in WebSearch tool" in tool["description"]
    assert "(web, wikipedia, github, npm, mdn, hackernews, crossref)" in tool["description"]
    assert tool["inputSchema"]["properties"]["limit"]["description"] == "How many results. Default 8, max 20."
    assert tool["inputSchema"]["required"] == ["query"]
    assert searches(standin) == []


def test_search_request_and_text(tarn, standin):
    replies = serve(tarn, standin, call({"query": " rust async ", "source": "bogus", "limit": 50}),
                    call({"query": "x y&z", "source": "GitHub", "limit": -1}, id=8),
                    call({"query": "q", "source": "npm", "limit": 2.5}, id=9))
    got = searches(standin)
    raw = [e["raw"] for e in standin.journal() if e.get("kind") == "search"]
    assert raw == ["/search?" + q for q in [
        "q=rust%20async&source=web&limit=20", "q=x%20y%26z&source=web", "q=q&source=npm"]]
    assert all(dict((k.lower(), v) for k, v in e["headers"])["authorization"] == "Bearer tok-123" for e in got)
    text, is_error = tool_text(replies[0])
    assert not is_error
    assert text == ('web search for "rust async" — 2 results from a (2), b (0)\n'
                    '\n1. First\n   https://one.example/\n   the first hit\n   engines: a, b\n'
                    '\n2. (untitled)\n   https://two.example/\n')


@pytest.mark.parametrize("answer,ending", [
    ({"results": [], "failed": [{"name": "g", "reason": "timeout"}, {"name": "h"}], "degraded": {"note": " slow "}},
     'web search for "q" — 0 results\nBackends that did not answer: g — timeout; h — no reason given\n'
     '\n⚠ slow\n\nNo results, and that is NOT evidence that nothing exists: every backend named above failed. '
     'Retry, or try a vertical `source`.\n'),
    ({"results": "no"}, 'web search for "q" — 0 results\n\nNo results. This is the index\'s answer, '
                        'not a transport failure.\n'),
])
def test_empty_answers_say_what_they_mean(tarn, standin, answer, ending):
    standin.switch(search_answer=answer)
    text, is_error = tool_text(serve(tarn, standin, call({"query": "q"}))[0])
    assert (text, is_error) == (ending, False)


def test_oversize_is_cut_at_a_character_boundary(tarn, standin):
    standin.switch(search_oversize=True)
    text, is_error = tool_text(serve(tarn, standin, call({"query": "q"}))[0])
    notice = "\n… truncated (result set exceeded the per-call output cap).\n"
    assert not is_error and text.endswith(notice)
    assert len(text[:-len(notice)].encode()) <= 48000


def test_failures_are_tool_errors_and_the_server_goes_on(tarn, standin):
    standin.switch(search_status=500)
    replies = serve(tarn, standin, call({"query": "q"}, id=1), call({"query": "  "}, id=2),
                    call({"query": "q"}, name="other", id=3), {"jsonrpc": "2.0", "id": 4, "method": "ping"})
    text, is_error = tool_text(replies[0])
    assert is_error and text.startswith("web_search failed: could not reach the search service — ")
    assert text.endswith(". This is a transport problem and NOT evidence that nothing exists.")
    assert tool_text(replies[1]) == ("web_search needs a non-empty `query`.", True)
    assert tool_text(replies[2]) == ("unknown tool 'other'", True)
    assert replies[3]["result"] == {}
    assert len(searches(standin)) == 1


def test_no_credential_and_plain_http_send_nothing(tarn, standin):
    text, is_error = tool_text(serve(tarn, standin, call({"query": "q"}), creds=False)[0])
    assert is_error and text.startswith("web_search is unavailable: this machine has no mesh credential")
    # The token never travels in the clear to another computer.
    text, is_error = tool_text(serve(tarn, standin, call({"query": "q"}), url="http://10.255.255.1:9")[0])
    assert is_error and "refusing to send this machine's credential to the search service over plain http://" in text
    assert searches(standin) == []


def test_claude_behind_a_gateway_is_offered_the_server(tarn, standin, daemons, tmp_path):  # noqa: F811
    from test_send import new_session, rpc, send_started
    from test_machine import wait_for
    with open(os.path.join(tarn.home, ".env"), "w") as f:
        f.write(f"TARNKIT_CLAUDE_PROXY=custom\nANTHROPIC_BASE_URL={standin.url}/llm/anthropic/acme\n"
                "ANTHROPIC_API_KEY=sk-gw-1\n")
    d, fake_dir = send_started(tarn, standin, daemons, tmp_path)
    sid, _ = new_session(standin, tmp_path)
    assert rpc(standin, sid, "sendMessage", {"content": "hi"})["result"]["delivered"] is True
    log = fake_dir / f"{sid}.jsonl"

    def start_entry():
        lines = log.read_text().splitlines() if log.exists() else []
        return next((e for e in map(json.loads, lines) if e.get("event") == "start"), None)
    start = wait_for(start_entry)
    argv = start["argv"]
    config = json.loads(argv[argv.index("--mcp-config") + 1])
    tarn_bin = os.path.realpath(os.environ.get("TARN_BIN") or
                                os.path.join(os.path.dirname(__file__), "..", "..", "build", "test", "tarn"))
    assert config == {"mcpServers": {"vexil_search": {"command": tarn_bin, "args": ["__mcp_search"]}}}
    assert wait_for(lambda: any(
        line == f"[tarnkit:agent:{sid}] this session's model is reached through a gateway: offering the client-side "
                "`web_search` as an ADDITION — this runtime's own `WebSearch` is untouched" for line in d.lines()))
