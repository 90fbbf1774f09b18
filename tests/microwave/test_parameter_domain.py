"""Parameter values outside the microwave models' domain are refused, naming the field, by every evaluator that
reads them; values on the edge of the domain are evaluated."""
import re

import numpy as np
import pytest

COSINES = np.float32([1.0, 0.5])
UP = np.float32([[0.0, 0.0, 1.0]])
TO_TRUNK = np.float32([[0.6, 0.0, -0.8]])
TO_GROUND = np.float32([[0.6, 0.0, -0.8]])


def soil_calls(vora, soil, trunk):
    return [lambda: vora._evaluate_microwave_soil(1.4e9, soil, COSINES),
            lambda: vora._evaluate_microwave_soil(1.4e9, soil, COSINES, True),
            lambda: vora._evaluate_microwave_soil_reflectivity(1.4e9, soil, COSINES, True),
            lambda: vora._evaluate_microwave_trunk_ground(1.4e9, soil, trunk, TO_TRUNK, TO_GROUND, UP)]


def trunk_calls(vora, soil, trunk):
    return [lambda: vora._evaluate_microwave_trunk(1.4e9, trunk, COSINES),
            lambda: vora._evaluate_microwave_trunk_ground(1.4e9, soil, trunk, TO_TRUNK, TO_GROUND, UP)]


@pytest.mark.parametrize("soil_fields, trunk_fields, message", [
    (dict(sand=-0.1), {}, "soil parameters [0] sand fraction must be within [0, 1] (got -0.1)"),
    (dict(sand=1.2, clay=0.0), {}, "soil parameters [0] sand fraction must be within [0, 1] (got 1.2)"),
    (dict(clay=1.5), {}, "soil parameters [1] clay fraction must be within [0, 1] (got 1.5)"),
    (dict(sand=0.7, clay=0.4), {}, "soil parameters sand + clay fractions must not exceed 1 (got 0.7 + 0.4)"),
    (dict(moisture=-0.05), {}, "soil parameters [2] volumetric moisture must be within [0, 1) (got -0.05)"),
    (dict(moisture=1.0), {}, "soil parameters [2] volumetric moisture must be within [0, 1) (got 1)"),
    (dict(mixing=1.5), {}, "soil parameters [6] polarisation mixing Q must be within [0, 1] (got 1.5)"),
    (dict(surface=0.0), {}, "soil parameters [7] surface temperature must be between 250 K and 330 K (got 0)"),
    (dict(deep=-20.0), {}, "soil parameters [8] deep temperature must be between 250 K and 330 K (got -20)"),
    ({}, dict(moisture=-0.1), "trunk parameters [2] wood moisture must be within [0, 2] (got -0.1)"),
    ({}, dict(moisture=2.5), "trunk parameters [2] wood moisture must be within [0, 2] (got 2.5)"),
    ({}, dict(temperature=0.0), "trunk parameters [3] temperature must be between 250 K and 330 K (got 0)"),
])
def test_values_outside_the_domain_are_refused_with_their_field(vora, ref, soil_fields, trunk_fields, message):
    soil, trunk = ref.soil(**soil_fields), ref.trunk(**trunk_fields)
    calls = soil_calls(vora, soil, trunk) if soil_fields else trunk_calls(vora, soil, trunk)
    for call in calls:
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            call()


def test_all_zero_soil_is_refused(vora):
    # No soil temperature: nothing to emit, which used to come out as a brightness temperature near 0 K.
    with pytest.raises(ValueError, match=re.escape("surface temperature must be between 250 K and 330 K (got 0)")):
        vora._evaluate_microwave_soil(1.4e9, np.zeros(12, np.float32), COSINES)


@pytest.mark.parametrize("soil_fields, trunk_fields", [
    (dict(sand=0.6, clay=0.4), {}),         # no silt
    (dict(sand=0.0, clay=0.0), {}),         # pure silt
    (dict(moisture=0.0), {}),               # dry soil
    (dict(mixing=1.0, moisture=0.45), {}),
    ({}, dict(moisture=0.0)),               # dry wood
    ({}, dict(moisture=2.0)),               # all free water
])
def test_values_on_the_edge_of_the_domain_are_evaluated(vora, ref, soil_fields, trunk_fields):
    soil, trunk = ref.soil(**soil_fields), ref.trunk(**trunk_fields)
    for call in soil_calls(vora, soil, trunk) + trunk_calls(vora, soil, trunk):
        assert np.isfinite(call()).all()
