import math

import numpy as np
import pytest
from hypothesis import assume, given
from hypothesis import strategies as st

from api_properties import BOUNDED, any_float, outcome


def face_vectors(mesh):
    v = mesh["vertices"].astype(float)
    i = mesh["indices"]
    a, b, c = v[i[:, 0]], v[i[:, 1]], v[i[:, 2]]
    return np.cross(b - a, c - a), (a + b + c) / 3


def area(mesh):
    cross, _ = face_vectors(mesh)
    return float(np.linalg.norm(cross, axis=1).sum() / 2)


def check_layout(mesh, n_vertices, n_triangles):
    assert list(mesh) == ["vertices", "normals", "indices"]
    for key, dtype, rows in [("vertices", np.float32, n_vertices), ("normals", np.float32, n_vertices),
                             ("indices", np.int32, n_triangles)]:
        assert mesh[key].dtype == dtype and mesh[key].shape == (rows, 3)
        assert mesh[key].flags.c_contiguous and mesh[key].flags.owndata
    assert mesh["indices"].min() >= 0 and mesh["indices"].max() < n_vertices
    np.testing.assert_allclose(np.linalg.norm(mesh["normals"], axis=1), 1.0, atol=1e-6)


def test_default_ground_plane(vora):
    mesh = vora.make_ground_plane()
    check_layout(mesh, 4, 2)
    np.testing.assert_array_equal(mesh["vertices"], [[-50, -50, 0], [50, -50, 0], [-50, 50, 0], [50, 50, 0]])
    np.testing.assert_array_equal(mesh["normals"], [[0, 0, 1]] * 4)
    np.testing.assert_array_equal(mesh["indices"], [[0, 1, 2], [1, 3, 2]])


@pytest.mark.parametrize("half_w,half_h,max_edge,cells", [
    (50.0, 50.0, 30.0, (4, 4)), (10.0, 2.5, 3.0, (7, 2)), (1.0, 1.0, 0.0, (1, 1)), (3.0, 4.0, 100.0, (1, 1)),
    (1.0, 1.0, -2.0, (1, 1)), (2.0, 1.0, float("inf"), (1, 1)), (2.0, 1.0, float("nan"), (1, 1))])
def test_ground_plane_grid_area_and_winding(vora, half_w, half_h, max_edge, cells):
    nx, ny = cells
    mesh = vora.make_ground_plane(half_w, half_h, 0, max_edge)
    check_layout(mesh, (nx + 1) * (ny + 1), 2 * nx * ny)
    assert area(mesh) == pytest.approx(4 * half_w * half_h, rel=1e-6)
    v = mesh["vertices"]
    assert v[:, 0].min() == -half_w and v[:, 0].max() == half_w
    assert v[:, 1].min() == -half_h and v[:, 1].max() == half_h
    assert np.all(v[:, 2] == 0) and np.all(mesh["normals"] == [0, 0, 1])
    cross, _ = face_vectors(mesh)
    assert np.all(cross[:, 2] > 0)  # counter-clockwise seen from above
    if max_edge > 0 and math.isfinite(max_edge):
        assert 2 * half_w / nx <= max_edge + 1e-6 and 2 * half_h / ny <= max_edge + 1e-6


def test_ground_plane_ignores_material_id(vora):
    a, b = vora.make_ground_plane(5.0, 7.0, 0, 2.0), vora.make_ground_plane(5.0, 7.0, 7, 2.0)
    for key in a:
        np.testing.assert_array_equal(a[key], b[key])


ICOSPHERE_AREA_RATIO = {0: 0.76192, 1: 0.92835, 2: 0.98118}


@pytest.mark.parametrize("subdivisions", [0, 1, 2, 3])
def test_sphere_counts_area_and_outward_faces(vora, subdivisions):
    radius, center = 2.0, np.array([1.0, 2.0, 3.0])
    mesh = vora.make_sphere(radius, center, subdivisions)
    check_layout(mesh, 12 + 20 * (4**subdivisions - 1), 20 * 4**subdivisions)
    offsets = mesh["vertices"] - center
    np.testing.assert_allclose(np.linalg.norm(offsets, axis=1), radius, rtol=1e-6)
    np.testing.assert_allclose(offsets / radius, mesh["normals"], atol=1e-6)
    cross, centroid = face_vectors(mesh)
    assert np.all(np.einsum("ij,ij->i", cross, centroid - center) > 0)
    if subdivisions in ICOSPHERE_AREA_RATIO:
        assert area(mesh) / (4 * math.pi * radius**2) == pytest.approx(ICOSPHERE_AREA_RATIO[subdivisions], abs=1e-5)


def test_unit_icosahedron(vora):
    mesh = vora.make_sphere(1.0, [0, 0, 0], 0)
    np.testing.assert_array_equal(mesh["vertices"], mesh["normals"])
    phi = (1 + math.sqrt(5)) / 2
    np.testing.assert_allclose(mesh["vertices"][:2], np.array([[-1, phi, 0], [1, phi, 0]]) / math.sqrt(1 + phi**2),
                               atol=1e-6)
    assert mesh["indices"][0].tolist() == [0, 11, 5] and mesh["indices"][-1].tolist() == [9, 8, 1]
    # Twelve vertices of five triangles each, and every edge shared by two triangles.
    assert np.all(np.bincount(mesh["indices"].ravel()) == 5)
    edges = {tuple(sorted(e)) for tri in mesh["indices"].tolist() for e in zip(tri, tri[1:] + tri[:1])}
    assert len(edges) == 30


@pytest.mark.parametrize("center", [[1, 2, 3], (1.0, 2.0, 3.0), np.array([[1, 9], [2, 9], [3, 9]])[:, 0]])
def test_sphere_center_accepts_any_one_dimensional_array(vora, center):
    mesh = vora.make_sphere(1.0, center, -1)
    check_layout(mesh, 12, 20)
    np.testing.assert_allclose(mesh["vertices"].mean(axis=0), [1, 2, 3], atol=1e-6)


def test_sphere_refuses_bad_centers(vora):
    with pytest.raises(ValueError, match=r"^array has incorrect number of dimensions: 2; expected 1$"):
        vora.make_sphere(1.0, np.zeros((1, 3)), 1)
    with pytest.raises(ValueError, match=r"^center must have at least 3 values$"):
        vora.make_sphere(1.0, [1.0, 2.0], 1)
    with pytest.raises(ValueError, match=r"^center must have at least 3 values$"):
        vora.make_sphere(1.0, [], 1)
    with pytest.raises(ValueError, match=r"^center must hold three values \(x, y, z in m\), not 4$"):
        vora.make_sphere(1.0, [1.0, 2.0, 3.0, 99.0], 1)
    with pytest.raises(TypeError):
        vora.make_sphere(1.0, [0, 0, 0], 1.5)


@pytest.mark.parametrize("segments", [3, 4, 8, 64])
def test_cylinder_lateral_area_and_outward_faces(vora, segments):
    radius, height = 1.5, 2.5
    mesh = vora.make_cylinder(radius, height, segments)
    check_layout(mesh, 2 * (segments + 1), 2 * segments)
    assert area(mesh) == pytest.approx(segments * 2 * radius * math.sin(math.pi / segments) * height, rel=1e-5)
    v = mesh["vertices"]
    np.testing.assert_allclose(np.hypot(v[:, 0], v[:, 1]), radius, rtol=1e-6)
    assert set(np.unique(v[:, 2])) == {0.0, height}
    np.testing.assert_allclose(mesh["normals"][:, :2] * radius, v[:, :2], atol=1e-5)
    assert np.all(mesh["normals"][:, 2] == 0)
    cross, centroid = face_vectors(mesh)
    assert np.all(np.einsum("ij,ij->i", cross[:, :2], centroid[:, :2]) > 0)
    np.testing.assert_allclose(v[-2:], v[:2], atol=1e-5)  # the seam is repeated


def test_small_cylinder(vora):
    mesh = vora.make_cylinder(1.0, 2.0, 4)
    check_layout(mesh, 10, 8)
    np.testing.assert_array_equal(mesh["vertices"][:2], [[1, 0, 0], [1, 0, 2]])
    assert mesh["indices"][0].tolist() == [0, 2, 1] and mesh["indices"][1].tolist() == [1, 2, 3]
    assert len(vora.make_cylinder(1.0, 1.0)["vertices"]) == 18


@pytest.mark.parametrize("segments", [2, 1, 0])
def test_cylinder_needs_three_segments(vora, segments):
    with pytest.raises(ValueError, match=r"^segments must be at least 3$"):
        vora.make_cylinder(1.0, 1.0, segments)


@pytest.mark.parametrize("radius, height, segments", [(1.0, 2.0, -3), (1.0, 1.0, -1), (0.5, 3.0, -2147483648)])
def test_a_negative_segment_count_gives_an_empty_cylinder(vora, radius, height, segments):
    mesh = vora.make_cylinder(radius, height, segments)
    for key, dtype in (("vertices", np.float32), ("normals", np.float32), ("indices", np.int32)):
        assert mesh[key].shape == (0, 3) and mesh[key].dtype == dtype


@pytest.mark.parametrize("make", [
    lambda v: v.make_sphere(1.0, [0, 0, 0], 13),         # 1.3 G vertices
    lambda v: v.make_ground_plane(2.3e4, 2.3e4, 0, 1.0),  # 2.1 G vertices
])
def test_meshes_beyond_memory_raise_memory_error_before_building(vora, make):
    with pytest.raises(MemoryError):
        make(vora)


PLANE_TOO_LARGE = r"raise max_tri_edge or reduce half_w and half_h \(got half_w={}, half_h={}, max_tri_edge={}\)$"


@pytest.mark.parametrize("make, names", [
    (lambda v: v.make_ground_plane(1e6, 1e6, 0, 1e-3), PLANE_TOO_LARGE.format(r"1e\+06", r"1e\+06", r"0\.001")),
    # 2e12 cells along x alone
    (lambda v: v.make_ground_plane(1e9, 1.0, 0, 1e-3), PLANE_TOO_LARGE.format(r"1e\+09", 1, r"0\.001")),
    # Quotients beyond the float range: as many cells as any larger count
    (lambda v: v.make_ground_plane(1.7014117e38, 1.7014117e38, 0, 1e-3),
     PLANE_TOO_LARGE.format(r"1\.7014117e\+38", r"1\.7014117e\+38", r"0\.001")),
    (lambda v: v.make_ground_plane(1.0, 1e30, 0, 1e-10), PLANE_TOO_LARGE.format(1, r"1e\+30", r"1e-10")),
    (lambda v: v.make_ground_plane(1.0, 0.0, 0, 1e-45), PLANE_TOO_LARGE.format(1, 0, r"1\.4013e-45")),
    (lambda v: v.make_sphere(1.0, [0, 0, 0], 14), r"reduce subdivisions \(got 14\)$"),
    (lambda v: v.make_sphere(1.0, [0, 0, 0], 2147483647), r"reduce subdivisions \(got 2147483647\)$"),
    (lambda v: v.make_cylinder(1.0, 1.0, 2**30), r"reduce segments \(got 1073741824\)$"),
])
def test_meshes_beyond_int32_indexing_are_refused_naming_what_to_change(vora, make, names):
    with pytest.raises(ValueError, match=r"^vertex count exceeds native device indexing: " + names):
        make(vora)


def test_generators_take_their_arguments_by_name(vora):
    check_layout(vora.make_ground_plane(half_w=1, half_h=2, material_id=3, max_tri_edge=0.5), 5 * 9, 2 * 4 * 8)
    check_layout(vora.make_sphere(radius=1, center=[0, 0, 0], subdivisions=0), 12, 20)
    check_layout(vora.make_cylinder(radius=1, height=1, segments=3), 8, 6)
    with pytest.raises(TypeError):
        vora.make_sphere(center=[0, 0, 0])


@pytest.mark.parametrize("arguments", [(math.nan, 10.0, 0, 1.0), (math.inf, 10.0, 0, 1e-6), (10.0, -math.inf, 0, 1.0)])
def test_ground_planes_of_non_finite_size_are_refused(vora, arguments):
    with pytest.raises(ValueError, match="^half_w and half_h must be finite$"):
        vora.make_ground_plane(*arguments)


@pytest.mark.parametrize("make, message", [
    (lambda v: v.make_ground_plane(3.4e38, 1.0), r"^half_w must be at most 1\.7014117e38, half the float range$"),
    (lambda v: v.make_ground_plane(1.0, 1.8e38, 0, 1e38), r"^half_h must be at most 1\.7014117e38, half the float range$"),
    (lambda v: v.make_ground_plane(-1.0, 1.0), r"^half_w must not be negative$"),
    (lambda v: v.make_ground_plane(-8e3, -1e4, 0, -1e-3), r"^half_w must not be negative$"),  # 3.2e8 vertices asked
    (lambda v: v.make_ground_plane(1.0, -2.0, 0, 0.5), r"^half_h must not be negative$"),
    (lambda v: v.make_sphere(math.inf, [0, 0, 0]), r"^radius must be finite$"),
    (lambda v: v.make_sphere(math.nan, [0, 0, 0], 0), r"^radius must be finite$"),
    (lambda v: v.make_sphere(1.0, [0, math.nan, 0]), r"^center must be finite$"),
    (lambda v: v.make_sphere(1.0, [0, 0, -math.inf], 0), r"^center must be finite$"),
    (lambda v: v.make_sphere(3e38, [0, 3e38, 0], 0), r"^radius and center place vertices beyond the float range$"),
    (lambda v: v.make_cylinder(math.inf, 1.0), r"^radius must be finite$"),
    (lambda v: v.make_cylinder(1.0, -math.nan, 3), r"^height must be finite$"),
    (lambda v: v.make_cylinder(math.nan, 1.0, -1), r"^radius must be finite$"),
    (lambda v: v.make_cylinder(-math.inf, 1.0, 2), r"^radius must be finite$"),
    (lambda v: v.make_cylinder(1.0, math.inf, -2147483648), r"^height must be finite$"),
])
def test_sizes_that_make_no_finite_mesh_are_refused_by_name(vora, make, message):
    with pytest.raises(ValueError, match=message):
        make(vora)


@pytest.mark.parametrize("make, extent", [
    (lambda v: v.make_ground_plane(1.7014117e38, 0.0, 0, 0.0), 1.7014117e38),
    (lambda v: v.make_ground_plane(0.0, 3.0, 0, 1.0), 3.0),
    (lambda v: v.make_sphere(3.4e38, [0, 0, 0], 1), 3.4e38),
    (lambda v: v.make_sphere(1e38, [0, 0, 2e38], 1), 3e38),
    (lambda v: v.make_cylinder(3.4e38, -3.4e38, 3), 3.4e38),
])
def test_the_largest_sizes_give_finite_meshes(vora, make, extent):
    mesh = make(vora)
    assert np.isfinite(mesh["vertices"]).all() and np.isfinite(mesh["normals"]).all()
    assert np.abs(mesh["vertices"]).max() == pytest.approx(extent, rel=1e-6)


SIZES = st.sampled_from([-1e4, -1.0, -0.0, 1.0, 1e30, 1.7e38, 1.8e38, 3.4e38, -3.4e38, math.inf, math.nan]) | any_float


@BOUNDED
@given(half_w=SIZES, half_h=SIZES, max_edge=SIZES)
def test_ground_planes_are_finite_or_refused(vora, half_w, half_h, max_edge):
    # An accepted plane is finite (outcome); draws of more than 1000 cells along an axis are left out.
    with np.errstate(all="ignore"):
        cells = np.float32(2) * np.float32([half_w, half_h]) / np.float32(max_edge)
    assume(not np.any(np.isfinite(cells) & (cells > 1000)))
    outcome(lambda: vora.make_ground_plane(half_w, half_h, 0, max_edge))
