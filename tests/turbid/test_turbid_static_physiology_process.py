import importlib.util
import pathlib

import numpy as np
import pytest

_spec = importlib.util.spec_from_file_location("turbid_processes", pathlib.Path(__file__).with_name("turbid_processes.py"))
tp = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(tp)

FIELDS = ["temperature", "an", "gs", "ci", "phi_f", "apar"]


def run(vora, scene, domain, light, owner=None, **overrides):
    sun, sky = light
    token = vora._execute_turbid_radiation_field_embree(scene, domain, tp.radiation_request(
        direct_irradiance=[sun, sun], sky_radiance=[sky, sky]))["state_token"]
    out = vora._execute_turbid_static_physiology_embree(
        scene, domain, tp.physiology_request(token, owners=[tp.physiology_owner(**(owner or {}))], **overrides))
    values = tp.sample_values(vora, scene, domain, out["state_token"], FIELDS)["samples"]
    return out, {k: {b: np.asarray(v[b], np.float64) for b in ("sunlit", "shaded")}
                 for k, v in values.items() if k in FIELDS}


@pytest.fixture
def crown(vora, cube_crown):
    return tp.crown_scene(vora, cube_crown, budget=16)


DARK = dict(temperature_sunlit=298.15, temperature_shaded=298.15, co2=400.0, rd25=1.5, ball_berry_intercept=0.02)


@pytest.mark.parametrize("iterations, tolerance, converged", [(2, 1e-3, True), (1, 121.0, True), (1, 119.0, False)])
def test_dark_leaf_respires_at_the_intercept_conductance(vora, crown, iterations, tolerance, converged):
    """No light at 25 C: An = -Rd25, gs = b0, Ci = Ca; one update moves Ci by 0.3 Ca = 120."""
    out, v = run(vora, *crown, (0.0, 0.0), DARK, max_iterations=iterations, tolerance=tolerance)
    for b in ("sunlit", "shaded"):
        assert not v["apar"][b].any()
        np.testing.assert_allclose(v["an"][b], -1.5, rtol=1e-6)
        np.testing.assert_allclose(v["gs"][b], 0.02, rtol=1e-6)
        np.testing.assert_allclose(v["ci"][b], 400.0, rtol=1e-6)
        np.testing.assert_allclose(v["phi_f"][b], 0.01, rtol=1e-6)  # quantum yield 0.03 in the dark
    group = out["groups"][0]
    assert group["converged"] == (group["support"] if converged else 0)


def test_inactive_owner_keeps_only_its_temperatures(vora, crown):
    out, v = run(vora, *crown, (500.0, 20.0), dict(active=0))
    for b, t in (("sunlit", 300.0), ("shaded", 298.0)):
        assert (v["temperature"][b] == t).all()
        for field in ("an", "gs", "ci", "phi_f"):
            assert not v[field][b].any()
    assert out["groups"][0]["converged"] == out["groups"][0]["support"]


def test_light_drives_assimilation_and_conductance(vora, crown):
    """Sunlit leaves absorb more PAR than shaded ones, so they assimilate more, open stomata wider and draw Ci down."""
    _, v = run(vora, *crown, (500.0, 20.0), dict(fluorescent=0))
    sun, shade = v["an"]["sunlit"], v["an"]["shaded"]
    lit = v["apar"]["sunlit"] > v["apar"]["shaded"] + 1
    assert lit.any()
    assert (sun[lit] > shade[lit]).all() and (v["gs"]["sunlit"][lit] > v["gs"]["shaded"][lit]).all()
    assert (v["ci"]["sunlit"][lit] < v["ci"]["shaded"][lit]).all()
    assert not v["phi_f"]["sunlit"].any()  # not fluorescent
    assert (v["ci"]["sunlit"] <= 400.0).all() and (v["ci"]["sunlit"] >= 10.0).all()
