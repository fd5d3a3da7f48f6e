import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import pytest  # noqa: E402

from harness import StandinProcess  # noqa: E402


@pytest.fixture
def standin():
    s = StandinProcess()
    yield s
    s.stop()
