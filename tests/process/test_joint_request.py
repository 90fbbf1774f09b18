import math

import numpy as np
import pytest

from joint_requests import NONE, joint_request


def with_element(r, key, index, value):
    values = np.array(r[key], copy=True)
    values[index] = value
    return dict(r, **{key: values})


def test_parsed_record(hooks):
    out = hooks.parse_joint_request(joint_request(mode_codes=[1.7, 3.0], terrain_primitive_indices=[4, 5, 6]))
    assert [e["mode_code"] for e in out["elements"]] == [1, 3]
    assert out["elements"][1] == dict(stable_id=2, representation_code=0, mode_code=3, local_index=1,
                                      farquhar_index=0, area=1.0, dynamic=1)
    assert out["terrain_primitive_indices"] == [4, 5, 6]
    assert out["initial_temperature_sunlit"] == [301.0, 301.0]
    assert out["microclimate"] == pytest.approx((298.0, 400.0, 0.5, 1500.0, 101.3, 1.0, 330.0))
    assert out["controls"] == pytest.approx((20, 0.01, 0.5, 0.01, 0.5, 8, 2))


@pytest.mark.parametrize("overrides", [
    dict(damping=1.0),
    dict(microclimate=dict(air_temperature=298.0, co2=400.0, relative_humidity=0.0, pressure=101.3, wind_speed=0.0)),
    dict(microclimate=[("air_temperature", 150.0), ("co2", 1.0), ("relative_humidity", 1.0), ("pressure", 10.0),
                       ("wind_speed", 1.0)]),
    dict(microclimate=[("air_temperature", 150.0), ("co2", 1.0), ("relative_humidity", 1.0), ("pressure", 200.0),
                       ("wind_speed", 1.0)], leaf_width=np.float32([0.05, 5.0])),
    dict(mode_codes=[0, 3], dynamic=[0, 2]),
])
def test_accepted_edges(hooks, overrides):
    hooks.parse_joint_request(joint_request(**overrides))


@pytest.mark.parametrize("change, message", [
    (dict(stable_ids=np.zeros(0, np.uint64)), "joint elements must be a non-empty buffer"),
    (dict(representation_codes=[0]), "representation_codes must be a contiguous one-dimensional array"),
    (dict(stable_ids=np.uint64([1, 2, 3])), "^stable_ids must hold one value per element: it holds 3, the per-element "
                                            "arrays hold 2$"),
    (dict(areas=[[1.0, 1.0]]), "areas must be a contiguous one-dimensional array"),
    (dict(emissivity=[0.9]), "emissivity must be a contiguous one-dimensional array"),
    (dict(max_iterations=0), "max_iterations must be positive"),
    (dict(convergence_tolerance=math.inf), "convergence_tolerance must be finite and positive"),
    (dict(energy_tolerance=0.0), "energy_tolerance must be finite and positive"),
    (dict(physiology_tolerance=-1.0), "physiology_tolerance must be finite and positive"),
    (dict(damping=0.0), r"damping must be in \(0, 1\]"),
    (dict(damping=1.0001), r"damping must be in \(0, 1\]"),
    (dict(stable_ids=[0, 1]), "joint element stable_id must be non-zero"),
    (dict(stable_ids=[5, 5]), "joint element stable_id must be unique"),
    (dict(areas=[1.0, 0.0]), "joint element area must be finite and positive"),
    (dict(farquhar_indices=[0, 0]), "non-farquhar element cannot reference a model row"),
    (dict(mode_codes=[0, 3]), "prescribed temperature element cannot be dynamic"),
    (dict(farquhar_indices=[NONE, NONE]), "farquhar element requires a model row"),
    (dict(dynamic=[0, 1]), "non-prescribed element must be dynamic"),
    (dict(rays_per_element=0), "joint transport controls must be positive"),
    (dict(max_depth=0, sky_lw_radiance=math.nan), "joint transport controls must be positive"),
    (dict(sky_lw_radiance=math.nan), "joint microclimate and transport scalars must be finite"),
    (dict(microclimate=dict(air_temperature=298.0, co2=0.0, relative_humidity=0.5, pressure=101.3, wind_speed=1.0)),
     "joint microclimate scalars are outside their domain"),
    (dict(microclimate=dict(air_temperature=298.0, co2=400.0, relative_humidity=1.01, pressure=101.3,
                            wind_speed=1.0)), "joint microclimate scalars are outside their domain"),
    (dict(microclimate=dict(air_temperature=298.0, co2=400.0, relative_humidity=0.5, pressure=101325.0,
                            wind_speed=1.0)),
     r"^joint microclimate scalars are outside their domain: microclimate pressure must be within \[10, 200\] "
     r"\(kPa, not Pa, hPa or MPa\), not 101325$"),
])
def test_refused_requests(hooks, change, message):
    with pytest.raises(ValueError, match=message):
        hooks.parse_joint_request(joint_request(**change))


@pytest.mark.parametrize("faults, message", [
    ([("emissivity", 0, 1.5), ("leaf_width", 1, math.nan)], "joint physical coefficients are outside their domain"),
    ([("emissivity", 0, 1.5), ("leaf_width", 0, math.nan)], "joint physical arrays must be finite"),
    ([("emissivity", 1, 0.0)], "joint physical coefficients are outside their domain"),
    ([("sunlit_fraction", 0, -0.1)], "joint physical coefficients are outside their domain"),
    ([("sidedness", 0, 0.0)], "joint physical coefficients are outside their domain"),
    ([("quantum_yield", 1, math.inf)], "joint physical arrays must be finite"),
    ([("leaf_width", 1, 8.0)], r"^joint physical coefficients are outside their domain: leaf_width must be within "
                               r"\(0, 5\] \(m, not cm or mm\), not 8 \(element 1\)$"),
])
def test_elements_are_checked_in_order(hooks, faults, message):
    r = joint_request()
    for key, index, value in faults:
        r = with_element(r, key, index, value)
    with pytest.raises(ValueError, match=message):
        hooks.parse_joint_request(r)


@pytest.mark.parametrize("edit, error, match", [
    (lambda r: r.pop("vapor_pressure"), KeyError, "vapor_pressure"),
    (lambda r: r.pop("owner_ids"), KeyError, "owner_ids"),
    (lambda r: r.update(microclimate=5), TypeError, "int"),
    (lambda r: r.update(max_iterations=2.0), RuntimeError, "^max_iterations: expected int32, got float$"),
    (lambda r: r.update(rays_per_element=2**31), RuntimeError, "^rays_per_element: expected int32, got int$"),
])
def test_lookup_and_cast_errors(hooks, edit, error, match):
    r = joint_request()
    r["microclimate"] = dict(r["microclimate"], vapor_pressure=1500.0)
    edit(r)
    with pytest.raises(error, match=match):
        hooks.parse_joint_request(r)
