"""A built scene with one unit-cube turbid crown and the request dicts of its three processes."""
import numpy as np

NO_NORMALS = np.zeros((0, 3), np.float32)
OWNER_ID = dict(instance_id=1, component_id=2, medium_id=3)


def crown_scene(vora, cube_crown, lad=1.0, budget=64, media=True):
    """Returns (scene, domain_id): a medium-filled unit cube (instance 0) holding a resident crown."""
    scene = vora.EmbreeSceneManager()
    scene.add_material(0, 0)
    if media:
        scene.set_optical_turbid_media([lad], [0], [1], [0.05], [0])
    v = np.array([[x, y, z] for x in (0, 1) for y in (0, 1) for z in (0, 1)], np.float32)
    t = np.array([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
                  [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]], np.int32)
    scene.add_instance(scene.add_mesh(v, NO_NORMALS, t, 0))
    scene.build()
    return scene, cube_crown(scene, budget=budget)


def radiation_owner(bands=2, r=0.1, rb=0.1, t=0.05, **overrides):
    o = dict(OWNER_ID, transport_medium_id=0, transport_instance_id=0, reflectance=[r] * bands,
             back_reflectance=[rb] * bands, transmittance=[t] * bands)
    o.update(overrides)
    return o


def radiation_request(owners=None, **overrides):
    q = dict(contract_revision=1, workflow_revision=1, wavelengths=[550.0, 800.0], band_widths=[100.0, 100.0],
             direct_irradiance=[500.0, 400.0], sky_radiance=[20.0, 10.0], sun_direction=[0.0, 0.0, 1.0],
             rays_per_sample=16, max_depth=6, seed=3)
    q.update(overrides)
    q["owners"] = [radiation_owner(len(q["wavelengths"]))] if owners is None else owners
    return q


def physiology_owner(**overrides):
    o = dict(vcmax25=60.0, jmax25=100.0, rd25=1.0, ball_berry_slope=9.0, ball_berry_intercept=0.01,
             quantum_yield=0.03, active=1, fluorescent=1, temperature_sunlit=300.0, temperature_shaded=298.0,
             co2=400.0, relative_humidity=0.6)
    o.update(overrides)
    return o


def physiology_request(token, owners=None, **overrides):
    q = dict(contract_revision=1, workflow_revision=1, radiation_token=token, max_iterations=50, tolerance=0.01)
    q.update(overrides)
    q["owners"] = [physiology_owner()] if owners is None else owners
    return q


def energy_owner(**overrides):
    o = dict(transport_medium_id=0, transport_instance_id=0, active=1, emissivity=0.97, sidedness=2.0,
             leaf_width=0.05, stomata_sides=2.0, sensible_derivative=20.0, latent_coefficient=0.01, ground_heat=0.0)
    o.update(overrides)
    return o


def energy_request(token, owners=None, **overrides):
    q = dict(contract_revision=1, workflow_revision=1, source_token=token, air_temperature=295.0,
             vapor_pressure=1500.0, pressure=101.325, wind=1.0, sky_lw_radiance=100.0, rays_per_sample=16,
             max_depth=4, max_iterations=100, convergence_tolerance=0.01, damping=1.0, newton_max_iterations=30,
             newton_tolerance=0.001)
    q.update(overrides)
    q["owners"] = [energy_owner()] if owners is None else owners
    return q


def sample_values(vora, scene, domain_id, token, fields):
    """Per-sample values of a committed state: {field: (sunlit, shaded)} plus p_sun and weights."""
    ids = vora._debug_turbid_domain_samples_embree(scene, domain_id)["sample_id"]
    out = vora._aggregate_turbid_state_embree(scene, token, fields, "samples", list(ids))
    return out
