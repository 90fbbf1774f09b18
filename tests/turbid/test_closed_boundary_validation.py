import numpy as np
import pytest

MESSAGES = {
    "missing": "Turbid closed triangle boundary is missing geometry: triangles must hold at least 4 rows",
    "invalid": "Turbid closed triangle boundary has invalid indices: triangles must index three distinct rows of vertices",
    "degenerate": "Turbid closed triangle boundary contains a degenerate triangle",
    "open": "Turbid closed triangle boundary is open: triangles must use every edge twice",
    "winding": "Turbid closed triangle boundary has inconsistent orientation",
    "bowtie": "Turbid closed triangle boundary has a bow-tie/non-manifold vertex",
    "edge": "Turbid closed triangle boundary has a non-manifold edge",
    "nesting": "Turbid connected shell orientation does not match outer/cavity nesting semantics",
    "intersection": ("Turbid closed triangle boundary has an intersection or overlap beyond the shared "
                     "adjacent simplex"),
}


def flipped_first(v, t):
    t = t.copy()
    t[0] = t[0][::-1]
    return v, t


def two_tetrahedra(shapes, shared):
    """A second tetrahedron turned half way about the x axis (shared == 'edge', it keeps corners 0 and 1)
    or mirrored through the origin and rewound (shared == 'vertex', it keeps corner 0)."""
    v, t = shapes.tetrahedron()
    if shared == "edge":
        extra = np.array([[0, -1, 0], [0, 0, -1]], np.float32)
        mapping = np.array([0, 1, 4, 5])
        second = mapping[t]
    else:
        extra = -v[1:]
        mapping = np.array([0, 4, 5, 6])
        second = mapping[t][:, ::-1]
    return np.concatenate([v, extra]), np.concatenate([t, second]).astype(np.uint32)


def boundaries(shapes):
    v, t = shapes.cube()
    return {
        "missing": (v, t[:3]),
        "invalid": (v, np.concatenate([t, [[0, 0, 1]]]).astype(np.uint32)),
        "degenerate": (np.concatenate([v, [[0.5, 0, 0]]]).astype(np.float32),
                       np.concatenate([t, [[0, 8, 4]]]).astype(np.uint32)),
        "open": (v, t[1:]),
        "winding": flipped_first(v, t),
        "bowtie": two_tetrahedra(shapes, "vertex"),
        "edge": two_tetrahedra(shapes, "edge"),
        # an inner cube wound outward is not a cavity
        "nesting": shapes.merge(shapes.cube(0, 1), shapes.cube(0.25, 0.75)),
        "intersection": shapes.merge(shapes.cube(0, 1), shapes.cube(0.5, 1.5)),
    }


@pytest.mark.parametrize("case", list(MESSAGES))
def test_boundary_rules(vora, scene, shapes, case):
    v, t = boundaries(shapes)[case]
    bounds = dict(bounds_min=v.min(0).tolist(), bounds_max=v.max(0).tolist())
    with pytest.raises(ValueError, match="^" + MESSAGES[case].replace("(", r"\(").replace(")", r"\)") + "$"):
        vora._debug_turbid_samples_embree(scene, shapes.request(v, t, shapes.component(**bounds)), "preview", 1, 16)


@pytest.mark.parametrize("orientation,mirrored,ok", [
    (1, False, True), (-1, False, False), (1, True, False), (-1, True, True)])
def test_orientation_and_handedness(vora, scene, shapes, orientation, mirrored, ok):
    v, t = shapes.tetrahedron()
    xform = shapes.affine(np.diag([-1.0, 1.0, 1.0]) if mirrored else np.eye(3))
    lo = [-1, 0, 0] if mirrored else [0, 0, 0]
    hi = [0, 1, 1] if mirrored else [1, 1, 1]
    req = shapes.request(v, t, shapes.component(object_to_world=xform, bounds_min=lo, bounds_max=hi,
                                                closed_orientation=orientation))
    if ok:
        p = vora._debug_turbid_samples_embree(scene, req, "preview", 1, 64)["payload"]
        assert np.isclose(p["weight"].sum(), 1 / 6, rtol=1e-6)
    else:
        with pytest.raises(ValueError, match=MESSAGES["nesting"]):
            vora._debug_turbid_samples_embree(scene, req, "preview", 1, 64)


def test_inward_cavity_is_accepted_and_never_sampled(vora, scene, shapes):
    v, t = shapes.merge(shapes.cube(0, 2), shapes.cube(0.5, 1.5), reverse=(1,))
    req = shapes.request(v, t, shapes.component(bounds_max=[2, 2, 2], leaf_area_density=3.0))
    p = vora._debug_turbid_samples_embree(scene, req, "preview", 1, 2000)["payload"]
    assert np.isclose(p["weight"].sum(), 3.0 * 7.0, rtol=1e-6)
    inside_cavity = np.all((p["position"] > 0.5) & (p["position"] < 1.5), axis=1)
    assert not inside_cavity.any()


def parts_request(shapes, offset):
    """One owner made of two cube parts, the second moved by offset."""
    v, t = shapes.merge(shapes.cube(0, 1), shapes.cube(0, 1))
    v[8:] += np.asarray(offset, np.float32)
    return shapes.request(
        v, t, shapes.component(bounds_min=v.min(0).tolist(), bounds_max=v.max(0).tolist()),
        component_vertex_offsets=np.array([0, 16], np.uint64),
        component_triangle_offsets=np.array([0, 24], np.uint64),
        component_part_offsets=np.array([0, 2], np.uint64),
        part_vertex_offsets=np.array([0, 8, 16], np.uint64),
        part_triangle_offsets=np.array([0, 12, 24], np.uint64))


def test_parts_validated_together_only_when_their_boxes_overlap(vora, scene, shapes):
    p = vora._debug_turbid_samples_embree(scene, parts_request(shapes, [1, 0, 0]), "preview", 1, 64)["payload"]
    assert np.isclose(p["weight"].sum(), 2.0, rtol=1e-6)
    with pytest.raises(ValueError, match="intersection or overlap"):
        vora._debug_turbid_samples_embree(scene, parts_request(shapes, [0.5, 0.5, 0.5]), "preview", 1, 64)


def test_finely_meshed_sphere_is_accepted(vora, scene, shapes):
    """Edges meeting a neighbouring face at a shallow angle next to a shared vertex are not contact."""
    v, t = shapes.uv_sphere(20, 40)
    req = shapes.request(v, t, shapes.component(bounds_min=v.min(0).tolist(), bounds_max=v.max(0).tolist()))
    p = vora._debug_turbid_samples_embree(scene, req, "preview", 1, 64)["payload"]
    exact = 4 / 3 * np.pi
    assert 0.95 * exact < p["weight"].astype(np.float64).sum() < exact
    assert np.all(np.linalg.norm(p["position"], axis=1) <= 1 + 1e-6)


@pytest.mark.parametrize("centre,ok", [((0, 0, 0), True), ((1.5, 0, 0), False)])
def test_fine_cavity_in_a_coarse_box(vora, scene, shapes, centre, ok):
    """Large box faces beside many small sphere faces: a sphere cavity passes, one cutting the box does not."""
    sphere_v, sphere_t = shapes.uv_sphere(30, 60)
    v, t = shapes.merge(shapes.cube(-2, 2), (sphere_v + np.asarray(centre, np.float32), sphere_t), reverse=(1,))
    req = shapes.request(v, t, shapes.component(bounds_min=[-2, -2, -2], bounds_max=[2, 2, 2]))
    if ok:
        p = vora._debug_turbid_samples_embree(scene, req, "preview", 1, 256)["payload"]
        assert np.all(np.linalg.norm(p["position"], axis=1) > 0.9)  # none in the cavity
    else:
        with pytest.raises(ValueError, match=MESSAGES["intersection"]):
            vora._debug_turbid_samples_embree(scene, req, "preview", 1, 256)


def fine_boundaries(shapes):
    """Meshes of a few thousand triangles: two spheres sharing one pole (a bow-tie vertex), a sphere
    cavity in a box, and that cavity cutting the box."""
    sphere_v, sphere_t = shapes.uv_sphere(30, 60)
    south = len(sphere_v) - 1
    # the upper sphere's south pole is the lower sphere's north pole (vertex 0)
    upper_t = np.where(sphere_t == south, 0, sphere_t.astype(np.int64) + len(sphere_v))
    bowtie = (np.concatenate([sphere_v, sphere_v[:-1] + np.float32([0, 0, 2])]).astype(np.float32),
              np.concatenate([sphere_t, upper_t]).astype(np.uint32))
    return {
        "bowtie": bowtie,
        "cavity": shapes.merge(shapes.cube(-2, 2), (sphere_v, sphere_t), reverse=(1,)),
        "intersection": shapes.merge(shapes.cube(-2, 2), (sphere_v + np.float32([1.5, 0, 0]), sphere_t),
                                     reverse=(1,)),
    }


@pytest.mark.parametrize("case", ["bowtie", "cavity", "intersection"])
def test_fine_boundaries_alike_on_every_team_size(vora, scene, shapes, hooks, case):
    v, t = fine_boundaries(shapes)[case]
    req = shapes.request(v, t, shapes.component(bounds_min=v.min(0).tolist(), bounds_max=v.max(0).tolist()))
    outcomes, default = [], hooks.openmp_max_threads()
    try:
        for team in (1, 3, 8):
            hooks.set_openmp_threads(team)
            try:
                p = vora._debug_turbid_samples_embree(scene, req, "preview", 1, 256)["payload"]
                outcomes.append([p[key].tobytes() for key in ("sample_id", "position", "normal", "weight")])
            except ValueError as error:
                outcomes.append(str(error))
    finally:
        hooks.set_openmp_threads(default)
    assert outcomes[1:] == outcomes[:1] * 2
    assert outcomes[0] == MESSAGES.get(case, outcomes[0])
