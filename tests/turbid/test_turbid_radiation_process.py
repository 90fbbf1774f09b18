import importlib.util
import math
import pathlib

import numpy as np
import pytest

_spec = importlib.util.spec_from_file_location("turbid_processes", pathlib.Path(__file__).with_name("turbid_processes.py"))
tp = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(tp)

CUBE = np.array([[x, y, z] for x in (0, 1) for y in (0, 1) for z in (0, 1)], np.float32)
CUBE_TRIANGLES = np.array([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1], [2, 3, 7], [2, 7, 6],
                           [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]], np.int32)


def optical_crown(vora, cube_crown, reflectance, transmittance, sun):
    """A unit-cube crown of thin leaves under a zenith sun, seen alike by the photon renderer (through the
    medium's material) and by the turbid process (through the request's optics)."""
    scene = vora.EmbreeSceneManager()
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.float32([reflectance, reflectance, transmittance, sun]))
    scene.add_material(13, 0, [reflectance, transmittance])
    scene.set_optical_turbid_media([1.0], [0], [1], [0.05], [0])
    scene.add_instance(scene.add_mesh(CUBE, tp.NO_NORMALS, CUBE_TRIANGLES, 0))
    scene.set_emitter(0, np.float32([0, 0, 1]), 3)
    scene.set_repetitive(0, 1.0, 1.0)  # photons enter over the crown's footprint; no neighbours
    scene.build()
    return scene, cube_crown(scene, budget=1024)


@pytest.mark.parametrize("reflectance, transmittance", [(0.0, 0.0), (0.3, 0.2), (0.45, 0.45)])
def test_crown_absorption_agrees_with_the_forward_photon_renderer(vora, cube_crown, reflectance, transmittance):
    """Shortwave absorbed by the crown: leaf-area weighted sum over the process's samples (reverse transport)
    against the medium tally of forward photons; two independent estimators within 4 standard errors."""
    sun, photons = 1000.0, 200000
    scene, domain = optical_crown(vora, cube_crown, reflectance, transmittance, sun)
    owner = tp.radiation_owner(1, r=reflectance, rb=reflectance, t=transmittance)
    out = vora._execute_turbid_radiation_field_embree(scene, domain, tp.radiation_request(
        wavelengths=[650.0], band_widths=[10.0], direct_irradiance=[sun], sky_radiance=[0.0], owners=[owner],
        rays_per_sample=32, max_depth=64))
    values = tp.sample_values(vora, scene, domain, out["state_token"], ["absorbed_sw_direct"])["samples"]
    w = vora._debug_turbid_domain_samples_embree(scene, domain)["weight"].astype(np.float64)
    p = np.asarray(values["p_sun"], np.float64)
    per_sample = w * (p * np.asarray(values["absorbed_sw_direct"]["sunlit"], np.float64) +
                      (1 - p) * np.asarray(values["absorbed_sw_direct"]["shaded"], np.float64))
    process, process_se = per_sample.sum(), math.sqrt(len(w)) * per_sample.std()

    forward = vora.simulate_forward_cpu(scene, 1, 1, np.float32([0.0, 1.0]), num_photons=photons, per_leaf=True,
                                        max_depth=64)
    absorbed, incident = float(forward["leaf"][-1, 0]), float(forward["incident"][0])
    assert incident == pytest.approx(sun)
    f = absorbed / incident
    forward_se = incident * math.sqrt(f * (1 - f) / photons)  # per-photon absorbed weight lies in [0, 1]
    assert abs(process - absorbed) < 4 * math.hypot(process_se, forward_se)
    if reflectance == 0.0:
        # Black leaves absorb every intercepted photon: 1 - mean beam transmittance of the cube.
        assert absorbed == pytest.approx(sun * (1 - math.exp(-0.5)), rel=0.01)



def two_owner_crown(vora, shapes):
    """Two components over one unit cube (media 3 and 6, the first overlapping the second), each the part of
    its own scene instance of the medium-filled cube."""
    scene = vora.EmbreeSceneManager()
    scene.add_material(0, 0)
    scene.set_optical_turbid_media([1.0], [0], [1], [0.05], [0])
    mesh = scene.add_mesh(CUBE, tp.NO_NORMALS, CUBE_TRIANGLES, 0)
    scene.add_instance(mesh)
    scene.add_instance(mesh)
    scene.build()
    triangles = CUBE_TRIANGLES.astype(np.uint32)
    request = shapes.request(CUBE, triangles, shapes.component(), shapes.component(instance_id=5, medium_id=6),
                             domain_key=1, overlap_offsets=[0, 1, 1], overlap_medium_ids=[6])

    def part(part_id, owner_id, medium_id, instance):
        return dict(part_id=part_id, owner_id=owner_id, medium_id=medium_id, alias_medium_id=2**64 - 1,
                    domain_key=1, backend_instance_id=instance, bounds_min=[0, 0, 0], bounds_max=[1, 1, 1],
                    volume=1.0, vertex_offset=0, vertex_count=8, triangle_offset=0, triangle_count=12)

    relations = dict(contract_revision=1, relation_revision=1,
                     owners=[dict(owner_id=100, instance_id=1, component_id=2, medium_id=3, domain_key=1),
                             dict(owner_id=101, instance_id=5, component_id=2, medium_id=6, domain_key=1)],
                     parts=[part(200, 100, 3, 0), part(201, 101, 6, 1)], overlaps=np.zeros((0, 2), np.uint64),
                     vertices=CUBE, triangles=triangles)
    out = vora._build_turbid_domains_embree(scene, [dict(request=request, config=shapes.config(
        32, max_samples_per_leaf_cell=16))], relations)
    return scene, out[0]["domain_id"]


@pytest.mark.parametrize("second_reflectance, message", [
    (0.1, None),
    (float(np.nextafter(np.float32(0.1), np.float32(1.0))), "shared Turbid transport medium has conflicting optics"),
])
def test_owners_sharing_a_medium_need_identical_optics(vora, shapes, second_reflectance, message):
    scene, domain = two_owner_crown(vora, shapes)
    owners = [tp.radiation_owner(), tp.radiation_owner(instance_id=5, medium_id=6, transport_instance_id=1,
                                                       reflectance=[0.1, second_reflectance])]
    call = lambda: vora._execute_turbid_radiation_field_embree(scene, domain, tp.radiation_request(owners=owners))  # noqa: E731
    if message is None:
        groups = call()["groups"]
        assert [(g["instance_id"], g["support"]) for g in groups] == [(1, 32), (5, 32)]
    else:
        with pytest.raises(ValueError, match=message):
            call()
