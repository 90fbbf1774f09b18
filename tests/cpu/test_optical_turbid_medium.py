import math

import numpy as np
import pytest
from scipy import integrate

DENSITIES = {
    0: lambda t: np.sin(t),
    1: lambda t: 2 / np.pi * (1 + np.cos(2 * t)),
    2: lambda t: 2 / np.pi * (1 - np.cos(2 * t)),
    3: lambda t: 2 / np.pi * (1 - np.cos(4 * t)),
    4: lambda t: 2 / np.pi * (1 + np.cos(4 * t)),
    5: lambda t: 2 / np.pi + 0 * t,
}


def ross_g(leaf_angle_type, view_degrees):
    """G by direct integration of |cos| between view and leaf normals over leaf azimuth and inclination."""
    tv = math.radians(view_degrees)

    def mean_over_azimuth(tl):
        a, b = math.cos(tv) * math.cos(tl), math.sin(tv) * math.sin(tl)
        kinks = [math.acos(-a / b)] if b > abs(a) else None
        value, _ = integrate.quad(lambda p: abs(a + b * math.cos(p)), 0, math.pi, points=kinks, epsabs=1e-12)
        return value / math.pi

    density = DENSITIES[leaf_angle_type]
    kink = [math.pi / 2 - tv] if 0 < tv < math.pi / 2 else None
    value, _ = integrate.quad(lambda tl: mean_over_azimuth(tl) * density(tl), 0, math.pi / 2, points=kink,
                              epsabs=1e-10, limit=200)
    return value


@pytest.fixture(scope="module")
def tables(hooks):
    return np.array(hooks.optical_projection_tables())


@pytest.mark.parametrize("leaf_angle_type", range(6))
def test_projection_rows_match_direct_integration(tables, leaf_angle_type):
    for degrees in (0, 17, 45, 63, 90):
        assert tables[leaf_angle_type, degrees] == pytest.approx(ross_g(leaf_angle_type, degrees), abs=2e-6)


@pytest.mark.parametrize("leaf_angle_type", range(6))
def test_projection_rows_are_normalised(tables, leaf_angle_type):
    theta = np.radians(np.arange(91))
    assert integrate.simpson(tables[leaf_angle_type] * np.sin(theta), x=theta) == pytest.approx(0.5, abs=1e-4)


def test_projection_closed_forms(tables):
    np.testing.assert_allclose(tables[0], 0.5, atol=1e-6)
    expected = {(1, 0): 8 / (3 * np.pi), (1, 90): 8 / (3 * np.pi**2), (2, 0): 4 / (3 * np.pi),
                (5, 0): 2 / np.pi, (5, 90): 4 / np.pi**2}
    for (row, degrees), value in expected.items():
        assert tables[row, degrees] == pytest.approx(value, rel=1e-6)


def test_medium_records(scene, tables):
    for _ in range(3):
        scene.add_material(0, 0)
    scene.set_optical_turbid_media(np.float64([2.0, 0.5]), [1, 5], [1, -1], [0.1, 0.0], np.array([0, 1, 0]))
    assert scene.num_optical_turbid_media() == 2 and scene.material_medium_ids() == [0, 1, 0]
    record = scene.optical_turbid_medium(0)
    assert list(record) == ["leaf_area_density", "leaf_characteristic_length", "leaf_angle_type", "orientation",
                            "material_id", "projection_g"]
    assert record["leaf_area_density"] == 2.0 and record["leaf_angle_type"] == 1 and record["orientation"] == 1
    assert record["material_id"] == 2    # the last material mapped to it
    np.testing.assert_array_equal(record["projection_g"], tables[1])
    assert scene.optical_turbid_medium(medium_id=1)["material_id"] == 1
    with pytest.raises(IndexError):
        scene.optical_turbid_medium(2)
    with pytest.raises(IndexError):
        scene.optical_turbid_medium(-1)


def test_no_media_with_unmapped_materials(scene):
    scene.add_material(0, 0)
    scene.set_optical_turbid_media([], [], [], [], [-1])
    assert scene.num_optical_turbid_media() == 0 and scene.material_medium_ids() == [-1]


VALID = dict(leaf_area_density=[1.0], leaf_angle_types=[0], orientations=[1], leaf_characteristic_lengths=[0.1],
             material_medium_ids=[0, -1])


@pytest.mark.parametrize("change,message", [
    (dict(orientations=[1, 1]), "Optical turbid-medium parameter arrays must have equal length."),
    (dict(leaf_characteristic_lengths=[]), "Optical turbid-medium parameter arrays must have equal length."),
    (dict(material_medium_ids=[0], leaf_angle_types=[9]), "material_medium_ids length must equal the material count."),
    (dict(leaf_area_density=[np.nan]), "Optical turbid-medium leaf area density must be finite and >= 0."),
    (dict(leaf_area_density=[np.inf]), "Optical turbid-medium leaf area density must be finite and >= 0."),
    (dict(leaf_area_density=[-1e-6]), "Optical turbid-medium leaf area density must be finite and >= 0."),
    (dict(leaf_characteristic_lengths=[np.nan]),
     "Optical turbid-medium leaf characteristic length must be finite and >= 0."),
    (dict(leaf_characteristic_lengths=[-1.0]),
     "Optical turbid-medium leaf characteristic length must be finite and >= 0."),
    (dict(leaf_angle_types=[6]), r"Optical turbid-medium leaf angle type must be in \[0, 5\]."),
    (dict(leaf_angle_types=[-1]), r"Optical turbid-medium leaf angle type must be in \[0, 5\]."),
    (dict(orientations=[0]), "Optical turbid-medium orientation must be -1 or 1."),
    (dict(orientations=[2]), "Optical turbid-medium orientation must be -1 or 1."),
    (dict(material_medium_ids=[1, -1]), "material_medium_ids contains an invalid medium index."),
    (dict(material_medium_ids=[0, -2]), "material_medium_ids contains an invalid medium index."),
])
def test_validation_refusals_keep_the_previous_media(scene, change, message):
    scene.add_material(0, 0)
    scene.add_material(0, 0)
    scene.set_optical_turbid_media([3.0], [2], [-1], [0.2], [-1, 0])
    with pytest.raises(ValueError, match=f"^{message}$"):
        scene.set_optical_turbid_media(**{**VALID, **change})
    assert scene.material_medium_ids() == [-1, 0] and scene.optical_turbid_medium(0)["leaf_area_density"] == 3.0


def test_zero_densities_and_lengths_are_valid(scene):
    scene.set_optical_turbid_media([0.0, -0.0], [0, 0], [1, 1], [-0.0, 0.0], [])
    assert scene.num_optical_turbid_media() == 2


@pytest.fixture
def media(scene):
    """Medium 0: spherical, LAD 2 (sigma 1 in every direction); 1: spherical, LAD 6; 2: planophile, LAD 3."""
    scene.set_optical_turbid_media([2.0, 6.0, 3.0], [0, 0, 1], [1, 1, 1], [0.2, 0.2, 0.0], [])
    return scene


@pytest.mark.parametrize("xi", [0.0, 0.3, 1 - 1 / math.e, 0.9, 0.999])
@pytest.mark.parametrize("medium,direction,sigma", [
    (0, [0, 0, -1], 1.0),
    (0, [0.6, 0, 0.8], 1.0),
    (2, [0, 0, 1], 3 * 8 / (3 * math.pi)),
    (2, [1, 0, 0], 3 * 8 / (3 * math.pi**2)),
    (2, [0, 0, -2], 3 * 8 / (3 * math.pi)),   # only |z| of the direction enters, not its length
])
def test_free_paths_follow_beers_law(media, xi, medium, direction, sigma):
    sample = media.sample_combined_free_path(np.int32([medium]), np.float32(direction), xi, 0.5)
    assert list(sample) == ["distance", "sigma_total", "selected_slot", "medium_id"]
    assert sample["sigma_total"] == pytest.approx(sigma, rel=1e-5)
    assert sample["distance"] == pytest.approx(-math.log(1 - xi) / sigma, rel=1e-5, abs=1e-7)
    assert (sample["selected_slot"], sample["medium_id"]) == (0, medium)


def test_free_path_of_certain_collision_is_capped(media):
    assert media.sample_combined_free_path([0], [0, 0, 1], 1.0, 0.5)["distance"] == pytest.approx(16.118095)


@pytest.mark.parametrize("ids,selection,slot", [
    ([0, 1], 0.2, 0), ([0, 1], 0.3, 1), ([0, 1], -5.0, 0), ([0, 1], 1.0, 1), ([1, 0], 0.74, 0), ([1, 0], 0.76, 1),
])
def test_collision_picks_a_medium_in_proportion_to_its_extinction(media, ids, selection, slot):
    sample = media.sample_combined_free_path(np.int32(ids), [0, 0, 1], 0.5, selection)
    assert sample["sigma_total"] == pytest.approx(4.0)
    assert (sample["selected_slot"], sample["medium_id"]) == (slot, ids[slot])


def test_free_path_without_media(media, hooks):
    empty = media.sample_combined_free_path(np.zeros(0, np.int32), np.float32([[0, 0, 1]]), 0.5, 0.5)
    assert empty == {"distance": np.float32(3.4028235e38), "sigma_total": 0.0, "selected_slot": -1, "medium_id": -1}
    duplicated = media.sample_combined_free_path([0, 0], [0, 0, 1], 0.5, 0.5)
    assert duplicated["sigma_total"] == pytest.approx(2.0)
    largest = float(np.finfo(np.float32).max)
    assert hooks.sample_overlapping_media([(2.0, 0)], [0] * 9, (0, 0, 1), 0.5, 0.5)[:3] == (-1, -1, largest)
    # Ids outside the table contribute nothing in the shared model.
    assert hooks.sample_overlapping_media([(2.0, 0)], [5], (0, 0, 1), 0.5, 0.5) == (-1, -1, largest, 0.0)


@pytest.mark.parametrize("ids,direction,message", [
    (np.zeros((2, 2), np.int32), [0, 0, 1], "active medium ids must be one-dimensional"),
    (np.zeros(9, np.int32), [0, 0, 1], "At most 8 overlapping active turbid media are supported."),
    ([0], [0, 1], "direction must contain three values"),
    ([0], 1.0, "direction must contain three values"),
    ([3], [0, 0, 1], "active medium ids contains an invalid id"),
    ([0, -1], [0, 0, 1], "active medium ids contains an invalid id"),
])
def test_free_path_refusals(media, ids, direction, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        media.sample_combined_free_path(ids, direction, 0.5, 0.5)


def test_hotspot_transmittance_never_exceeds_one(media):
    rng = np.random.default_rng(7)
    for _ in range(400):
        s, o = rng.normal(size=3), rng.normal(size=3)
        s, o = s / np.linalg.norm(s), o / np.linalg.norm(o)
        tau, s_len, o_len = rng.exponential(1.0, size=3) * rng.choice([0.01, 1, 20], size=3)
        t = media.conditional_hotspot_transmittance(int(rng.integers(0, 3)), tau, s_len, o_len, s, o)
        assert 0.0 <= t <= 1.0


def test_hotspot_transmittance_cases(media):
    up = np.float32([0, 0, 1])
    # At the exact hot spot only the part of the source path beyond the observation path attenuates.
    assert media.conditional_hotspot_transmittance(0, 99.0, 3.0, 1.0, up, up) == pytest.approx(math.exp(-2.0))
    assert media.conditional_hotspot_transmittance(0, 99.0, 1.0, 3.0, up, up) == 1.0
    # Without an observation path, or with point-like leaves, the attenuation is Beer's law.
    side = np.float32([1, 0, 0])
    assert media.conditional_hotspot_transmittance(0, 1.5, 3.0, 0.0, up, side) == pytest.approx(math.exp(-1.5))
    assert media.conditional_hotspot_transmittance(2, 1.5, 3.0, 3.0, up, up) == pytest.approx(math.exp(-1.5))
    # Away from the hot spot the shared depth shrinks towards plain attenuation.
    previous = 1.0
    for degrees in (1, 5, 20, 60, 120, 180):
        a = math.radians(degrees)
        o = np.float32([math.sin(a), 0, math.cos(a)])
        t = media.conditional_hotspot_transmittance(0, 2.0, 2.0, 2.0, up, o)
        assert math.exp(-2.0) <= t <= previous
        previous = t


@pytest.mark.parametrize("medium,source,observation,error,message", [
    (0, [0, 1], [0, 0, 1], ValueError, "source and observation directions need 3 values"),
    (0, [0, 0, 1], np.zeros(4), ValueError, "source and observation directions need 3 values"),
    (0, np.float32(1.0), [0, 0, 1], ValueError, "source and observation directions need 3 values"),
    (-1, [0, 0, 1], [0, 0, 1], IndexError, ""),
    (3, [0, 0, 1], [0, 0, 1], IndexError, ""),
])
def test_hotspot_refusals(media, medium, source, observation, error, message):
    with pytest.raises(error, match=f"^{message}" if message else None):
        media.conditional_hotspot_transmittance(medium, 1.0, 1.0, 1.0, source, observation)


def cube(center, half):
    """Closed cube with outward-facing counter-clockwise triangles."""
    corners = np.array([[x, y, z] for x in (-1, 1) for y in (-1, 1) for z in (-1, 1)], np.float32)
    faces = [[0, 1, 3, 2], [4, 6, 7, 5], [0, 4, 5, 1], [2, 3, 7, 6], [0, 2, 6, 4], [1, 5, 7, 3]]
    triangles = [[f[0], f[1], f[2]] for f in faces] + [[f[0], f[2], f[3]] for f in faces]
    return corners * half + np.float32(center), np.int32(triangles)


@pytest.fixture
def boxes(scene):
    """Medium 0 bounded by outward boxes (material 0); medium 1 by an inward-wound box (material 1)."""
    vertices, triangles = cube((0, 0, 0), 1.0)
    scene.add_mesh(vertices, np.zeros((0, 3)), triangles, 0)
    scene.add_mesh(vertices, np.zeros((0, 3)), triangles[:, ::-1], 1)
    scene.add_mesh(vertices, np.zeros((0, 3)), triangles, 2)
    scene.add_material(0, 0)
    scene.add_material(0, 0)
    scene.add_material(0, 0)
    scene.add_instance(0, 0, 0, 0)          # instance 0: medium 0
    scene.add_instance(0, 0.5, 0, 0.3)      # instance 1: medium 0, overlapping
    scene.add_instance(1, 0, 0, 0, 3.0)     # instance 2: medium 1, enclosing both
    scene.add_instance(2, 5, 0, 0)          # instance 3: no medium
    scene.set_optical_turbid_media([1.0, 2.0], [0, 0], [1, -1], [0.1, 0.1], [0, 1, -1])
    scene.build()
    return scene


def test_cube_faces_point_outwards(geo, scene):
    vertices, triangles = cube((0, 0, 0), 1.0)
    scene.add_mesh(vertices, np.zeros((0, 3)), triangles)
    scene.add_instance(0)
    geometry = scene.primitive_geometry()
    centroids = geometry["vertices"].mean(axis=1)
    assert (np.einsum("ij,ij->i", centroids, geometry["normals"]) > 0).all()


@pytest.mark.parametrize("origin,direction,expected", [
    ((0.2, 0, 0), (0, 0, 1), [(0, 0), (0, 1), (1, 2)]),
    ((-0.8, 0, 0), (1, 0, 0), [(0, 0), (1, 2)]),       # the ray enters instance 1 first: outside it
    ((-0.8, 0, 0), (-1, 0, 0), [(0, 0), (1, 2)]),
    ((2.0, 0, 0), (1, 0, 0), [(1, 2)]),                # passes the plain box at x = 5
    ((10.0, 0, 0), (-1, 0, 0), []),
])
def test_enclosing_media_of_a_point(boxes, hooks, origin, direction, expected):
    assert hooks.collect_enclosing_media(boxes, origin, direction) == expected


def test_shadow_transmittance_credits_each_slot(media, hooks):
    up = (0.0, 0.0, 1.0)
    side = (1.0, 0.0, 0.0)
    total = 3.0
    # No slot: the whole optical depth attenuates.
    assert hooks.shadow_transmittance(media, total, [], [], [], [], up, side) == pytest.approx(math.exp(-3.0))
    # A slot without an observation path inside its medium attenuates in full too.
    assert hooks.shadow_transmittance(media, total, [0], [1.0], [1.0], [0.0], up, side) == pytest.approx(
        math.exp(-3.0))
    # At the exact hot spot the slot's share passes unattenuated.
    assert hooks.shadow_transmittance(media, total, [0], [1.0], [1.0], [2.0], up, up) == pytest.approx(
        math.exp(-2.0))
    # Invalid or empty slots are skipped.
    assert hooks.shadow_transmittance(media, total, [7, 0], [1.0, 0.0], [1.0, 1.0], [2.0, 2.0], up, up) == \
        pytest.approx(math.exp(-3.0))
