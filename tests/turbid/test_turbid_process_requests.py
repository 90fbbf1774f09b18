import math

import numpy as np
import pytest

import importlib.util
import pathlib

_spec = importlib.util.spec_from_file_location("turbid_processes", pathlib.Path(__file__).with_name("turbid_processes.py"))
tp = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(tp)
crown_scene, energy_owner, energy_request = tp.crown_scene, tp.energy_owner, tp.energy_request
physiology_owner, physiology_request = tp.physiology_owner, tp.physiology_request
radiation_owner, radiation_request = tp.radiation_owner, tp.radiation_request


@pytest.fixture
def crown(vora, cube_crown):
    """A crown with a committed radiation state; its token feeds the other two requests."""
    scene, domain = crown_scene(vora, cube_crown, budget=16)
    token = vora._execute_turbid_radiation_field_embree(scene, domain, radiation_request())["state_token"]
    return scene, domain, token


def radiation(vora, crown, **overrides):
    scene, domain, _ = crown
    return vora._execute_turbid_radiation_field_embree(scene, domain, radiation_request(**overrides))


@pytest.mark.parametrize("overrides", [
    dict(sun_direction=[0.6, 0.8, 1e-5]),
    dict(owners=[radiation_owner(r=0.5, rb=0.5, t=0.5000005)]),
    dict(wavelengths=[550.0], band_widths=[1.0], direct_irradiance=[0.0], sky_radiance=[0.0],
         owners=[radiation_owner(1)]),
])
def test_radiation_requests_at_the_edge_of_their_rules_run(vora, crown, overrides):
    assert radiation(vora, crown, **overrides)["state_token"]["stage"] == "radiation"


@pytest.mark.parametrize("overrides, error, message", [
    (dict(sun_direction=[0, 0, 1.0001]), ValueError, "Turbid radiation sun direction must be normalized"),
    (dict(sun_direction=[0, 0, 0]), ValueError, "Turbid radiation sun direction must be normalized"),
    (dict(sun_direction=[0, 0, math.nan]), ValueError, "sun direction contains a non-finite value"),
    (dict(sun_direction=[0, 1]), ValueError, "sun_direction must be a one-dimensional float array"),
    (dict(owners=[radiation_owner(r=0.5, t=0.50001)]), ValueError, "invalid Turbid radiation owner optics"),
    (dict(owners=[radiation_owner(rb=0.6, t=0.5)]), ValueError, "invalid Turbid radiation owner optics"),
    (dict(owners=[radiation_owner(t=-0.01)]), ValueError, "invalid Turbid radiation owner optics"),
    (dict(wavelengths=[]), ValueError, "wavelengths must be a one-dimensional float array"),
    (dict(wavelengths=[[550.0, 800.0]]), ValueError, "wavelengths must be a one-dimensional float array"),
    (dict(band_widths=[100.0]), ValueError, "band_widths must be a one-dimensional float array"),
    (dict(wavelengths=[550.0, 650.0, 800.0]), ValueError,
     "^wavelengths must hold one value per band: it holds 3, band_widths, direct_irradiance and sky_radiance hold 2$"),
    (dict(wavelengths=[550.0, 550.0]), ValueError, "invalid Turbid radiation spectral input"),
    (dict(band_widths=[100.0, 0.0]), ValueError, "invalid Turbid radiation spectral input"),
    (dict(sky_radiance=[1.0, -1.0]), ValueError, "invalid Turbid radiation spectral input"),
    (dict(owners=[radiation_owner(instance_id=9)]), ValueError, "Turbid radiation owner identity mismatch"),
    (dict(owners=[radiation_owner(transport_instance_id=-1)]), ValueError, "Turbid radiation owner identity mismatch"),
    (dict(owners=[radiation_owner()] * 2), ValueError, "Turbid radiation owners must match domain components"),
    (dict(owners=[radiation_owner(reflectance=[0.1])]), ValueError,
     "owner reflectance must be a one-dimensional float array"),
    (dict(owners=radiation_owner()), TypeError, "Object of type 'dict' is not an instance of 'sequence'"),
    (dict(rays_per_sample=0), ValueError, "Turbid radiation ray and depth budgets must be positive"),
    (dict(max_depth=0), ValueError, "Turbid radiation ray and depth budgets must be positive"),
    (dict(contract_revision=2), ValueError, "unsupported Turbid process contract revision"),
    (dict(workflow_revision=0), ValueError, "workflow revision must be non-zero"),
    (dict(seed=1.5), RuntimeError, "^seed: expected uint64, got float$"),
    (dict(owners=[radiation_owner(transport_medium_id=1)]), ValueError,
     "Turbid transport medium ID is not resident in the scene"),
])
def test_radiation_request_refusals(vora, crown, overrides, error, message):
    scene = crown[0]
    before = vora._debug_turbid_state_residency_embree(scene)
    with pytest.raises(error, match=message):
        radiation(vora, crown, **overrides)
    assert vora._debug_turbid_state_residency_embree(scene) == before


def test_missing_key_is_a_key_error_before_validation(vora, crown):
    scene, domain, _ = crown
    q = radiation_request(sun_direction=[0, 0, 5])
    del q["seed"]
    with pytest.raises(KeyError, match="seed"):
        vora._execute_turbid_radiation_field_embree(scene, domain, q)


def test_unknown_domain_is_stale_before_the_request_is_read(vora, crown):
    scene, domain, _ = crown
    with pytest.raises(ValueError, match="Stale TurbidDomain handle"):
        vora._execute_turbid_radiation_field_embree(scene, domain + 1000, {})


@pytest.mark.parametrize("owner, overrides, message", [
    (dict(relative_humidity=1.01), {}, "invalid StaticPhysiology scalar input"),
    (dict(co2=0.0), {}, "invalid StaticPhysiology scalar input"),
    (dict(quantum_yield=1.5), {}, "invalid StaticPhysiology owner parameters"),
    (dict(vcmax25=-1.0), {}, "invalid StaticPhysiology owner parameters"),
    (dict(temperature_shaded=0.0), {}, "invalid StaticPhysiology owner parameters"),
    ({}, dict(max_iterations=0), "StaticPhysiology max_iterations must be positive"),
    ({}, dict(tolerance=0.0), "StaticPhysiology tolerance must be finite and positive"),
    ({}, dict(tolerance=math.inf), "StaticPhysiology tolerance must be finite and positive"),
])
def test_static_physiology_refusals(vora, crown, owner, overrides, message):
    scene, domain, token = crown
    with pytest.raises(ValueError, match=message):
        vora._execute_turbid_static_physiology_embree(
            scene, domain, physiology_request(token, owners=[physiology_owner(**owner)], **overrides))


def test_humidity_one_is_accepted(vora, crown):
    scene, domain, token = crown
    out = vora._execute_turbid_static_physiology_embree(
        scene, domain, physiology_request(token, owners=[physiology_owner(relative_humidity=1.0)]))
    assert list(out["groups"][0]["fields"]) == ["an", "gs", "ci", "phi_f"]


@pytest.mark.parametrize("stage", ["generic", "static_physiology", "energy_balance"])
def test_static_physiology_needs_a_radiation_token(vora, crown, stage):
    scene, domain, token = crown
    with pytest.raises(ValueError, match="StaticPhysiology requires a radiation-stage token"):
        vora._execute_turbid_static_physiology_embree(scene, domain, physiology_request(dict(token, stage=stage)))


@pytest.mark.parametrize("owner, overrides, message", [
    ({}, dict(damping=0.0), "invalid TurbidEnergyBalance convergence scalars"),
    ({}, dict(damping=1.01), "invalid TurbidEnergyBalance convergence scalars"),
    ({}, dict(newton_max_iterations=0), "invalid TurbidEnergyBalance convergence scalars"),
    ({}, dict(convergence_tolerance=0.0), "invalid TurbidEnergyBalance convergence scalars"),
    ({}, dict(wind=math.nan), "TurbidEnergyBalance microclimate must be finite"),
    ({}, dict(air_temperature=0.0), "TurbidEnergyBalance microclimate is outside its domain"),
    ({}, dict(vapor_pressure=-1.0), "TurbidEnergyBalance microclimate is outside its domain"),
    ({}, dict(max_iterations=0), "TurbidEnergyBalance ray/depth/iteration budgets must be positive"),
    (dict(emissivity=0.0), {}, "invalid TurbidEnergyBalance owner parameters"),
    (dict(sidedness=2.5), {}, "invalid TurbidEnergyBalance owner parameters"),
    (dict(leaf_width=0.0), {}, "invalid TurbidEnergyBalance owner parameters"),
    (dict(ground_heat=-1.0), {}, "invalid TurbidEnergyBalance owner parameters"),
    ({}, dict(source_token="energy_balance"), "TurbidEnergyBalance requires a radiation- or static-physiology-stage"),
])
def test_energy_balance_refusals(vora, crown, owner, overrides, message):
    scene, domain, token = crown
    if overrides.get("source_token"):
        overrides = dict(overrides, source_token=dict(token, stage=overrides["source_token"]))
    with pytest.raises(ValueError, match=message):
        vora._execute_turbid_energy_balance_embree(
            scene, domain, energy_request(token, owners=[energy_owner(**owner)], **overrides))


@pytest.mark.parametrize("wavelength, counts", [(550.0, True), (400.0, True), (700.0, True), (399.9, False),
                                                (700.1, False)])
def test_par_window_and_photon_factor(vora, crown, wavelength, counts):
    """APAR is absorbed power times lambda / (h c N_A): 4.5977 umol/J at 550 nm."""
    scene, domain, _ = crown
    out = radiation(vora, crown, wavelengths=[wavelength], band_widths=[10.0], direct_irradiance=[500.0],
                    sky_radiance=[20.0], owners=[radiation_owner(1)])
    values = vora._aggregate_turbid_state_embree(scene, out["state_token"], ["apar", "absorbed_sw_direct"],
                                                 "components", None)["groups"][0]["fields"]
    h, c, avogadro = 6.62607015e-34, 299792458.0, 6.02214076e23
    factor = wavelength * 1e-9 / (h * c * avogadro) * 1e6 if counts else 0.0
    if wavelength == 550.0:
        assert factor == pytest.approx(4.5977, abs=1e-4)
    for branch in ("sunlit_mean", "shaded_mean"):
        assert values["apar"][branch] == pytest.approx(factor * values["absorbed_sw_direct"][branch], rel=1e-5)
