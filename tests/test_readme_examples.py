"""The Python recipes of the README run as written and print what the README shows after each of them."""
import math
import os
import re
import sys
from pathlib import Path

import pytest

import child_limits

README = Path(__file__).resolve().parent.parent / "README.md"
FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", flags=re.S | re.M)
NUMBER = re.compile(r"-?\d+(?:\.\d+)?(?:e[-+]?\d+)?")
# The CPU photon renders print how many workers they started, one per hardware thread of the machine.
THREADS = re.compile(r"\d+ threads")


def recipes():
    """(code, shown output) of every python block; the output is the text block that follows it, with at most
    one line of prose between them, or None when there is none."""
    text = README.read_text()
    blocks = list(FENCE.finditer(text))
    found = []
    for block, after in zip(blocks, blocks[1:] + [None]):
        if block.group(1) != "python":
            continue
        gap = text[block.end():after.start()] if after is not None else ""
        shown = after.group(2) if after is not None and after.group(1) == "text" and len(gap.strip().splitlines()) <= 1 else None
        found.append((block.group(2), shown))
    return found


RECIPES = recipes()


def tolerance(shown):
    """2 % of a shown figure plus half a unit of its last digit: Monte Carlo figures at fixed seeds are stable
    to their digits on one machine, and the energy balances draw anew on every run."""
    mantissa, _, exponent = shown.partition("e")
    decimals = len(mantissa.partition(".")[2])
    return 0.02 * abs(float(shown)) + 0.5 * 10.0 ** (int(exponent or 0) - decimals)


def assert_line_matches(printed, shown):
    printed, shown = THREADS.sub("N threads", printed), THREADS.sub("N threads", shown)
    assert NUMBER.split(printed) == NUMBER.split(shown), f"printed {printed!r}, the README shows {shown!r}"
    for got, want in zip(NUMBER.findall(printed), NUMBER.findall(shown)):
        assert math.isclose(float(got), float(want), rel_tol=0.0, abs_tol=tolerance(want)), \
            f"printed {printed!r}, the README shows {shown!r}"


def test_every_recipe_shows_what_it_prints():
    assert RECIPES
    for code, shown in RECIPES:
        assert "print(" in code and shown is not None, f"a recipe without its printed output:\n{code[:300]}"


@pytest.mark.parametrize("index", range(len(RECIPES)))
def test_recipe_runs_and_prints_what_the_readme_shows(request, vora, index):
    code, shown = RECIPES[index]
    if "OptiXContext" in code:
        request.getfixturevalue("ptx_dir")
    if "VulkanContext" in code:
        try:
            vora.VulkanContext()
        except Exception as error:
            if os.environ.get("CI", "").lower() == "true":
                pytest.fail(f"CI requires a Vulkan ray-query device: {error}")
            pytest.skip(f"no Vulkan ray-query device: {error}")
    done = child_limits.run([sys.executable, "-c", code], capture_output=True, text=True, limit=300)
    assert done.returncode == 0, done.stderr[-2000:]
    printed, lines = done.stdout.splitlines(), (shown or "").splitlines()
    assert len(printed) == len(lines), f"printed:\n{done.stdout}\nthe README shows:\n{shown}"
    for got, want in zip(printed, lines):
        assert_line_matches(got, want)
