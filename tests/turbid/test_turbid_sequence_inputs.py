"""Sequence arguments of the turbid entry points: any sequence of the right content gives the answer of a
plain list, anything else is refused with TypeError.

NumPy arrays and Sequence classes build a new object on every access; a parser that kept such an item
borrowed read freed memory. Each entry point runs in a child process (sequence_probe.py) under Python's
debug allocator, which overwrites freed memory, so a kept borrowed item crashes the child reliably."""

import json
import os
import pathlib
import sys
import textwrap

import pytest

import child_limits

PROBE = pathlib.Path(__file__).with_name("sequence_probe.py")
SAME, REFUSED = "same", "TypeError"
DICTS = {"tuple": SAME, "numpy": SAME, "numpy_str": REFUSED, "object_2d": REFUSED, "fresh": SAME,
         "generator": REFUSED}
SCALARS = {"tuple": SAME, "numpy": SAME, "numpy_object": SAME, "fresh": SAME, "generator": REFUSED}

# Entry point (and argument) -> expected outcome per kind of sequence (kinds in sequence_probe.KINDS).
TABLE = {
    "sampling components": DICTS,    # _debug_turbid_samples_embree, request["components"]
    "domain components": DICTS,      # _build_turbid_domain_embree, request["components"]
    "batch descriptions": DICTS,     # _build_turbid_domains_embree, descriptions
    "relation owners": DICTS,        # _build_turbid_domains_embree, scene_relations["owners"]
    "relation parts": DICTS,         # _build_turbid_domains_embree, scene_relations["parts"]
    "radiation owners": DICTS,       # _execute_turbid_radiation_field_embree, request["owners"]
    "sample ids": SCALARS,           # _aggregate_turbid_state_embree, requested sample ids (uint64)
    "field names": SCALARS,          # _aggregate_turbid_state_embree, field names
}


def run_probe(entry, kinds):
    env = dict(os.environ, PYTHONMALLOC="debug")
    done = child_limits.run([sys.executable, str(PROBE), entry, *kinds], capture_output=True, text=True,
                            limit=120, env=env)
    outcomes = {}
    for line in done.stdout.splitlines():
        record = json.loads(line)
        outcomes[record["kind"]] = record.get("outcome", f"crashed (exit {done.returncode})")
    assert set(outcomes) <= set(kinds), done.stderr[-2000:]
    return outcomes, done


@pytest.mark.parametrize("entry", TABLE)
def test_sequence_kinds_give_the_list_answer_or_type_error(entry):
    expected = TABLE[entry]
    outcomes, done = run_probe(entry, list(expected))
    verdicts = {kind: outcome if outcome == SAME else outcome.split(":")[0] for kind, outcome in outcomes.items()}
    assert verdicts == expected, (outcomes, done.stderr[-2000:])
    assert done.returncode == 0, done.stderr[-2000:]


def test_thermal_mode_wavelengths_survive_a_conversion_that_empties_the_list():
    # The wavelengths of the turbid thermal renders: the first item's conversion clears the list it is in.
    code = textwrap.dedent("""
        import vora_gpu
        class Clearing:
            def __init__(self, owner):
                self.owner = owner
            def __float__(self):
                self.owner.clear()
                return 9000.0
        wavelengths = []
        wavelengths += [Clearing(wavelengths), 10000.0 + 0.5, 11000.0 + 0.5]
        scene = vora_gpu.EmbreeSceneManager()
        scene.set_thermal_mode(True, wavelengths)
        print(scene.band_wavelengths())
    """)
    done = child_limits.run([sys.executable, "-c", code], capture_output=True, text=True, limit=60,
                            env=dict(os.environ, PYTHONMALLOC="debug"))
    assert done.stdout.strip() == "[9000.0, 10000.5, 11000.5]", (done.returncode, done.stderr[-2000:])
