import re

import pytest

EVALUATORS = {
    "_evaluate_microwave_soil": ["frequency", "parameters", "cosines", "active"],
    "_evaluate_microwave_soil_reflectivity": ["frequency", "parameters", "cosines", "allow_hallikainen"],
    "_evaluate_microwave_trunk_ground": ["frequency", "soil_parameters", "trunk_parameters", "directions_to_trunk",
                                         "directions_to_ground", "ground_normals"],
    "_evaluate_microwave_trunk": ["frequency", "parameters", "cosines"],
}


def test_evaluators_follow_the_version_in_order(vora):
    names = list(vars(vora))
    positions = [names.index(name) for name in ["__version__", *EVALUATORS, "HAS_VULKAN"]]
    assert positions == sorted(positions)


@pytest.mark.parametrize("name, arguments", EVALUATORS.items())
def test_signature(vora, name, arguments):
    doc = getattr(vora, name).__doc__
    signature = doc.strip()
    assert "\n" not in signature  # the binding library's signature line, nothing more
    assert re.findall(r", (\w+):", ", " + signature[len(name) + 1:]) == arguments
    for flag in ("active", "allow_hallikainen"):
        if flag in arguments:
            assert f"{flag}: bool = False" in signature
