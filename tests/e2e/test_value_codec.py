"""The value codecs' byte-buffer surface as an outside program sees it, through the `value-codec`
helper built beside `tarn`: normalising, transcoding between the binary form and tagged JSON text
both ways, and hostile input that must end in exit 1 with nothing written (the sanitizer build
turns any overrun or leak into a failing exit of its own)."""

import os
import subprocess
from pathlib import Path

import pytest

TARN = os.environ.get("TARN_BIN") or str(Path(__file__).resolve().parents[2] / "build" / "test" / "tarn")
CODEC = str(Path(TARN).parent / "value-codec")


def run(args, data):
    p = subprocess.run([CODEC, *args], input=data, capture_output=True, timeout=120)
    return p.returncode, p.stdout, p.stderr


def normalise(data):
    return run(["normalise"], data)


def transcode(data, frm, to):
    return run(["transcode", str(frm), str(to)], data)


def json_round(text):
    """Tagged JSON text to binary and back to text, each step expected to succeed."""
    rc, binary, err = transcode(text.encode(), 1, 0)
    assert rc == 0, err
    rc, back, err = transcode(binary, 0, 1)
    assert rc == 0, err
    return binary, back.decode()


@pytest.mark.parametrize("data,want", [
    (b"\x03\x80\x00", b"\x03\x00"),
    (b"\x0b\x01\x02\x01\x00", b"\x0b\x01\x02\x01\x00"),
    (b"\x02", b"\x02"),
])
def test_normalise_gives_minimal_varints_and_keeps_forms(data, want):
    assert normalise(data) == (0, want, b"")


@pytest.mark.parametrize("text,binary,back", [
    ('{"$map":[[1,"a"]]}', None, '{"$map":[[1,"a"]]}'),
    ('{"$bin":"AAE"}', b"\x06\x02\x00\x01", '{"$bin":"AAE="}'),
    ('{"$f":"NaN"}', None, '{"$map":[["$f","NaN"]]}'),
    ('{"$bin":1}', None, '{"$map":[["$bin",1]]}'),
    ("18446744073709551615", None, "1.8446744073709552e+19"),
    ("-5", b"\x03\x09", "-5"),
    ("-1", b"\x03\x01", "-1"),
    ("1", b"\x03\x02", "1"),
    ("64", b"\x03\x80\x01", "64"),
    ("true", b"\x02", "true"),
    ('{"$bigint":{"neg":true,"b":"AQA="}}', b"\x0b\x01\x02\x01\x00", '{"$bigint":{"neg":true,"b":"AQA="}}'),
])
def test_tagged_json_round_trip_is_stable_after_one_trip(text, binary, back):
    got_binary, got_back = json_round(text)
    if binary is not None:
        assert got_binary == binary
    assert got_back == back
    assert json_round(got_back)[1] == back


@pytest.mark.parametrize("args,data", [
    pytest.param(["normalise"], b"\x07\xff\xff\xff\xff\x0f", id="huge-count"),
    pytest.param(["normalise"], b"\x07\x01" * 100_000, id="deep-lists"),
    pytest.param(["normalise"], b"\x03" + b"\x80" * 9 + b"\x02", id="varint-overflow"),
    pytest.param(["normalise"], b"\x05" + b"\xff" * 9 + b"\x01", id="length-overflow"),
    pytest.param(["normalise"], b"", id="empty"),
    pytest.param(["transcode", "0", "1"], b"\x0c", id="unknown-tag"),
    pytest.param(["transcode", "1", "0"], b"[" * 200 + b"]" * 200, id="past-json-limit"),
    pytest.param(["transcode", "1", "0"], b"[" * 100 + b"]" * 100, id="deeper-than-decoder"),
    pytest.param(["transcode", "1", "0"], b'"\xc3\x28"', id="not-utf8"),
    pytest.param(["transcode", "2", "0"], b"1", id="unknown-from"),
    pytest.param(["transcode", "1", "7"], b"1", id="unknown-to"),
])
def test_hostile_or_refused_input_exits_1_with_nothing_written(args, data):
    assert run(args, data) == (1, b"", b"")
