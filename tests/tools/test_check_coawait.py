"""scripts/check-coawait on small trees: the forms g++ 12 builds wrongly in a coroutine are named with
their line, the sound forms beside them pass."""
import os
import subprocess

import pytest

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SCRIPT = os.path.join(TOP, "scripts", "check-coawait")


def check(*dirs):
    return subprocess.run(["/usr/bin/python3", SCRIPT, *map(str, dirs)], capture_output=True, text=True, timeout=300)


def test_the_tree_as_it_stands_passes():
    r = check(os.path.join(TOP, "src"), os.path.join(TOP, "tests"))
    assert r.returncode == 0, r.stderr


CONDITIONAL = "a conditional operator in a statement that co_awaits"
BRACED = "a co_await inside a braced initializer"

# (the body of a coroutine, the finding expected on its line or None)
CASES = [
    ("auto r = c ? co_await a() : co_await b();", CONDITIONAL),
    ("auto r = c ? co_await a() : R{};", CONDITIONAL),
    ("co_await f(m ? m() : nullptr, x);", CONDITIONAL),
    ("co_return c\n        ? co_await a()\n        : co_await b();", CONDITIONAL),
    ("auto s = (co_await b()) ? std::string(\"y\") : std::string(\"n\");", CONDITIONAL),
    ("for (auto& n : co_await names()) out += (out.empty() ? \"\" : \" \") + n;", CONDITIONAL),
    ("co_await f([&] { return 1; }, c ? x : y);", CONDITIONAL),
    ("Two t{co_await a(), co_await b()};", BRACED),
    ("co_return Two{x, co_await b()};", BRACED),
    # The sound forms.
    ("R r;\n    if (c) r = co_await a();\n    else r = co_await b();", None),
    ("auto m2 = m ? m() : nullptr;\n    co_await f(std::move(m2));", None),
    ("co_await run_blocking([&] { return c ? x : y; });", None),
    ("auto v = co_await a();\n    Two t{v, w};", None),
    ("// c ? co_await a() : co_await b();\n    co_await a();", None),
    ("log(\"why ? co_await : no\");\n    co_await a();", None),
    ("co_await f(std::string(R\"(a ? b : c)\"));", None),
    ("auto h = [&]() -> asio::awaitable<void> { co_await a(); };", None),
    ("if (c) {\n        co_await a();\n    } else {\n        co_await b();\n    }", None),
    ("co_await g(a::b, c::d);", None),
]


@pytest.mark.parametrize("body,expected", CASES)
def test_forms(tmp_path, body, expected):
    src = tmp_path / "src" / "area"
    src.mkdir(parents=True)
    (src / "planted.cpp").write_text("#include \"area/x.hpp\"\n\nasio::awaitable<void> planted() {\n    "
                                     + body + "\n}\n")
    r = check(tmp_path / "src")
    if expected is None:
        assert r.returncode == 0, r.stderr
    else:
        assert r.returncode == 1
        assert f"area/planted.cpp:4: {expected}" in r.stderr, r.stderr
