import numpy as np
import pytest


def run(vora, scene, req, quality="preview", seed=1, budget=16, limit=0):
    return vora._debug_turbid_samples_embree(scene, req, quality, seed, budget, limit)


def tetra_request(shapes, **component_overrides):
    v, t = shapes.tetrahedron()
    return shapes.request(v, t, shapes.component(**component_overrides))


@pytest.mark.parametrize("edit,error,message", [
    (lambda r: r.pop("triangles"), ValueError, "requires components, vertices, and triangles"),
    (lambda r: r.update(vertices=np.zeros((4, 4))), ValueError, r"vertices must have float32 shape \[n, 3\]"),
    (lambda r: r.update(vertices=list(range(12))), ValueError, r"vertices must have float32 shape \[n, 3\]"),
    (lambda r: r.update(component_vertex_offsets=np.zeros((2, 2))), ValueError,
     r"component_vertex_offsets must have uint64 shape \[owners\+1\]"),
    (lambda r: r["components"][0].update(object_to_world=np.eye(3, 4)), ValueError,
     "object_to_world must contain 12 values"),
    (lambda r: r["components"][0].update(bounds_max=[1, 1]), ValueError, "bounds_max must contain 3 values"),
    (lambda r: r["components"][0].update(leaf_angle_distribution="Spherical"), ValueError,
     "unknown de Wit leaf-angle distribution: Spherical"),
    (lambda r: r["components"][0].update(property_ids=[1, 2, 3]), ValueError,
     "property_ids must contain four stable identifiers"),
    (lambda r: r["components"][0].pop("leaf_angle_distribution"), KeyError, "leaf_angle_distribution"),
    (lambda r: r["components"][0].update(sidedness=300), RuntimeError, "^sidedness: expected uint8, got int$"),
    (lambda r: r["components"][0].update(sidedness=3), ValueError, "Turbid sidedness must be one or two"),
    (lambda r: r.update(domain_revision=2.0), RuntimeError, "^domain_revision: expected uint64, got float$"),
    (lambda r: r.update(components=5), TypeError, "is not an instance of 'sequence'"),
    (lambda r: r.update(components=[]), ValueError, "Turbid domain must contain at least one placed component"),
    (lambda r: r["components"][0].update(closed_orientation=0), ValueError,
     "Turbid closed-boundary orientation must be -1 or \\+1"),
    (lambda r: r["components"][0].update(bounds_max=[0, 1, 1]), ValueError,
     "Turbid component bounds must have positive extent"),
    (lambda r: r["components"][0].update(bounds_max=[1.00002, 1, 1]), ValueError,
     "Turbid component bounds do not match closed triangle boundary"),
    # wrapped indices are refused instead of wrapping to other vertices
    (lambda r: r.update(triangles=np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, -1]], np.int64)), ValueError,
     "triangle indices must lie within the uint32 range"),
    (lambda r: r.update(triangles=np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 2**32 + 3]])), ValueError,
     "triangle indices must lie within the uint32 range"),
])
def test_request_dict_errors(vora, scene, shapes, edit, error, message):
    req = tetra_request(shapes)
    edit(req)
    with pytest.raises(error, match=message):
        run(vora, scene, req)


def test_conversions_accepted(vora, scene, shapes):
    v, t = shapes.tetrahedron()
    req = shapes.request(v.astype(np.float64).tolist(), t.astype(np.int64), shapes.component(
        object_to_world=np.eye(3, 4).reshape(12), sidedness=1))
    assert run(vora, scene, req)["payload"]["weight"].size == 16


@pytest.mark.parametrize("kwargs,error,message", [
    (dict(quality="Standard"), ValueError, "unknown Turbid sampling quality: Standard"),
    (dict(budget=5_000_000), OverflowError, "exceeds the native candidate/index limit"),
    (dict(limit=2**32), OverflowError, "Turbid candidate limit exceeds uint32 candidate indexing"),
    (dict(budget=-1), TypeError, None),
    (dict(seed=1.5), TypeError, None),
])
def test_call_arguments(vora, scene, shapes, kwargs, error, message):
    with pytest.raises(error, match=message):
        run(vora, scene, tetra_request(shapes), **kwargs)


def test_quality_default_budget(vora, scene, shapes):
    p = run(vora, scene, tetra_request(shapes), quality="preview", budget=0)["payload"]
    assert p["weight"].size == 512


@pytest.mark.parametrize("offsets,ids,message", [
    ([0, 1, 1], [6], None),
    ([0, 1, 1], [3], "Turbid overlap cannot reference the same medium"),
    ([0, 2, 2], [6, 6], "duplicate Turbid overlap edge"),
    ([0, 1, 1], [99], "Turbid overlap references an unknown medium"),
])
def test_overlaps(vora, scene, shapes, offsets, ids, message):
    v, t = shapes.tetrahedron()
    req = shapes.request(v, t, shapes.component(), shapes.component(instance_id=5, medium_id=6),
                         overlap_offsets=offsets, overlap_medium_ids=ids)
    if message is None:
        assert run(vora, scene, req)["payload"]["owner_offsets"].tolist() == [0, 16, 32]
    else:
        with pytest.raises(ValueError, match=message):
            run(vora, scene, req)


def test_duplicate_medium_reported_before_placement(vora, scene, shapes):
    v, t = shapes.tetrahedron()
    req = shapes.request(v, t, shapes.component(), shapes.component())
    with pytest.raises(ValueError, match="^duplicate stable medium id$"):
        run(vora, scene, req)


def test_default_domain_key_and_fingerprint(hooks, shapes):
    v, t = shapes.tetrahedron()
    base = shapes.request(v, t, shapes.component(component_id=1, geometry_id=2))
    key, fingerprint = hooks.turbid_domain_identity(base, shapes.config())
    assert key == 0x66e7e1bf4349de4a
    # revisions, property ids and configuration stay out of the fingerprint
    same = shapes.request(v, t, shapes.component(component_id=1, geometry_id=2, property_ids=[1, 2, 3, 4]),
                          domain_revision=9, domain_key=77)
    assert hooks.turbid_domain_identity(same, shapes.config(budget=99, seed=3)) == (77, fingerprint)
    moved = v.copy()
    moved[3, 2] = np.nextafter(np.float32(1), np.float32(2))
    other = shapes.request(moved, t, shapes.component(component_id=1, geometry_id=2))
    assert hooks.turbid_domain_identity(other, shapes.config())[1] != fingerprint
