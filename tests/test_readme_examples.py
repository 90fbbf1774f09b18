"""The Python examples of the README's user's guide run as written and print what their comments say."""
import re
import sys
from pathlib import Path

import pytest

import child_limits

README = Path(__file__).resolve().parent.parent / "README.md"
EXAMPLES = re.findall(r"^```python\n(.*?)^```", README.read_text(), flags=re.S | re.M)
NUMBER = r"-?\d+(?:\.\d+)?(?:e[-+]?\d+)?"


def printed_numbers(text):
    return [float(x) for x in re.findall(NUMBER, text.split(":")[-1])]


@pytest.mark.parametrize("index", [i for i, code in enumerate(EXAMPLES) if "print(" in code])
def test_example_runs_and_prints_its_stated_values(index):
    code = EXAMPLES[index]
    done = child_limits.run([sys.executable, "-c", code], capture_output=True, text=True, limit=300)
    assert done.returncode == 0, done.stderr[-2000:]
    # A comment "about [a, b]" on a print line states the values that line prints.
    stated = [printed_numbers(c) for c in re.findall(r"print\(.*#\s*.*?about (\[.*?\])", code)]
    if stated:
        printed = printed_numbers(done.stdout.strip().splitlines()[-1])
        assert printed == pytest.approx(stated[-1], abs=0.02, rel=0.02)
