import numpy as np
import pytest

BANDS = 2


@pytest.fixture
def pair(vora, scene, shapes):
    """One domain of two cubes whose media (3 and 5) overlap each other."""
    a_vertices, a_triangles = shapes.cube()
    b_vertices, b_triangles = shapes.cube(2.0, 3.0)
    vertices = np.concatenate([a_vertices, b_vertices])
    triangles = np.concatenate([a_triangles, b_triangles + 8]).astype(np.uint32)
    first = shapes.component()
    second = shapes.component(instance_id=4, component_id=5, medium_id=5, geometry_id=6, bounds_min=[2, 2, 2],
                              bounds_max=[3, 3, 3])
    request = shapes.request(vertices, triangles, first, second, component_vertex_offsets=[0, 8, 16],
                             component_triangle_offsets=[0, 12, 24], overlap_offsets=[0, 1, 2],
                             overlap_medium_ids=[5, 3])
    return vora._build_turbid_domain_embree(scene, request, shapes.config(32))["domain_id"]


def radiation_request(**changes):
    r = dict(workflow_revision=1, wavelengths=[500.0, 600.0], band_widths=[10.0, 10.0],
             direct_irradiance=[1.0, 1.0], sky_radiance=[0.1, 0.2],
             owners=[[1, 2, 3, 1, 7], [4, 5, 5, 1, 8]],
             reflectance=[0.1, 0.2, 0.1, 0.2], back_reflectance=[0.1, 0.1, 0.1, 0.1],
             transmittance=[0.05, 0.05, 0.05, 0.05], rays_per_sample=4, max_depth=8, sun_direction=[0.0, 0.0, 1.0])
    r.update(changes)
    return r


def test_overlapping_owners_share_active_sets(hooks, scene, pair):
    t = hooks.prepare_turbid_radiation_owners(scene, pair, radiation_request(), 3)
    assert t["active_media_offsets"] == [0, 2, 4]
    assert t["active_medium_ids"] == [1, 1, 1, 1] and t["active_instance_ids"] == [7, 8, 8, 7]
    assert t["expanded_active_media"] == 2 * (32 + 32)
    assert (t["owner_transport_medium_ids"], t["owner_transport_instance_ids"]) == ([1, 1], [7, 8])
    # Both owners on medium 1 with equal optics; media 0 and 2 stay zero.
    assert t["medium_reflectance"] == pytest.approx([0, 0, 0.1, 0.2, 0, 0])
    assert t["medium_transmittance"] == pytest.approx([0, 0, 0.05, 0.05, 0, 0])
    assert t["sky_radiance"] == pytest.approx([0.1, 0.2])


@pytest.mark.parametrize("changes,media,message", [
    ({}, 0, "^Turbid radiation requires resident optical media$"),
    ({"reflectance": [0.1, 0.2, 0.1, 0.25]}, 3, "^shared Turbid transport medium has conflicting optics$"),
    ({"owners": [[1, 2, 3, 1, 7], [4, 5, 5, 3, 8]]}, 3, "^Turbid transport medium ID is not resident in the scene$"),
    ({"owners": [[1, 2, 3, 1, 7], [4, 5, 6, 1, 8]]}, 3, "^Turbid radiation owner identity mismatch$"),
    ({"owners": [[1, 2, 3, -1, 7], [4, 5, 5, 1, 8]]}, 3, "^Turbid radiation owner identity mismatch$"),
    ({"owners": [[1, 2, 3, 1, 7]]}, 3, "^Turbid radiation owners must match domain components$"),
    ({"workflow_revision": 0}, 3, "^workflow revision must be non-zero$"),
    ({"wavelengths": [], "band_widths": [], "direct_irradiance": [], "sky_radiance": []}, 3,
     "^Turbid radiation bands cannot be empty$"),
    ({"sky_radiance": [0.1]}, 3, "^sky_radiance buffer length mismatch$"),
    ({"rays_per_sample": 0}, 3, "^Turbid radiation ray and depth budgets must be positive$"),
    ({"sun_direction": [0.0, np.nan, 1.0]}, 3, "^sun direction contains a non-finite value$"),
    ({"sun_direction": [0.0, 0.1, 1.0]}, 3, "^Turbid radiation sun direction must be normalized$"),
    ({"wavelengths": [600.0, 500.0]}, 3, "^invalid Turbid radiation spectral input$"),
    ({"transmittance": [0.95, 0.05, 0.05, 0.05]}, 3, "^invalid Turbid radiation owner optics$"),
])
def test_radiation_requests_refused(hooks, scene, pair, changes, media, message):
    with pytest.raises(ValueError, match=message):
        hooks.prepare_turbid_radiation_owners(scene, pair, radiation_request(**changes), media)
