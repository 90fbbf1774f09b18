import numpy as np
import pytest

NONE = 2**64 - 1


def cube_domain(shapes, key=1, **component_overrides):
    v, t = shapes.cube()
    return shapes.request(v, t, shapes.component(**component_overrides), domain_key=key)


def relations(shapes, part_edits=(), **top):
    v, t = shapes.cube()
    part = dict(part_id=200, owner_id=100, medium_id=3, alias_medium_id=NONE, domain_key=1, backend_instance_id=0,
                bounds_min=[0, 0, 0], bounds_max=[1, 1, 1], volume=1.0, vertex_offset=0, vertex_count=8,
                triangle_offset=0, triangle_count=12)
    for edit in part_edits:
        edit(part)
    r = dict(contract_revision=1, relation_revision=1,
             owners=[dict(owner_id=100, instance_id=1, component_id=2, medium_id=3, domain_key=1)],
             parts=[part], overlaps=np.zeros((0, 2), np.uint64), vertices=v, triangles=t)
    r.update(top)
    return r


def batch(vora, scene, shapes, rel=None, *domains):
    descriptions = [dict(request=d, config=shapes.config(16)) for d in (domains or [cube_domain(shapes)])]
    return vora._build_turbid_domains_embree(scene, descriptions, rel)


def flip_first(shapes):
    _, t = shapes.cube()
    t[0] = t[0][::-1]
    return t


@pytest.mark.parametrize("edit,message", [
    (dict(), None),
    (dict(part_edits=[lambda p: p.update(volume=1.0 + 2.0**-48)]), None),
    (dict(part_edits=[lambda p: p.update(volume=1.0 + 2.0**-44)]), "volume does not match authoritative geometry"),
    (dict(part_edits=[lambda p: p.update(volume=1.001)]), "volume does not match authoritative geometry"),
    (dict(triangles="flip"), "not a consistently oriented closed surface"),
    (dict(part_edits=[lambda p: p.update(triangle_count=11)]), "not a consistently oriented closed surface"),
    (dict(part_edits=[lambda p: p.update(vertex_count=3)]), "Turbid scene part geometry range is invalid"),
    (dict(part_edits=[lambda p: p.update(shift=[1, 0, 0])]), "alias/shift structure is inconsistent"),
    (dict(part_edits=[lambda p: p.update(shift=[1, 0, 0], alias_medium_id=3)]),
     "invalid or duplicate Turbid periodic alias identity"),
    (dict(part_edits=[lambda p: p.update(bounds_max=[1, 1, 1.0001])]), "bounds do not match authoritative geometry"),
    (dict(overlaps=np.array([[5, 3]], np.uint64)), "invalid Turbid global overlap relation"),
    (dict(overlaps=[1, 2]), r"Turbid global overlaps must have \[n,2\] shape"),
    (dict(parts=[]), "Turbid scene owner requires an authoritative part"),
    (dict(relation_revision=0), "Turbid scene relation revision must be non-zero"),
    (dict(vertices=np.zeros((8, 2))), r"Turbid scene relation geometry must have \[n,3\] shapes"),
])
def test_supplied_relations(vora, scene, shapes, edit, message):
    edit = dict(edit)
    if edit.get("triangles") == "flip":
        edit["triangles"] = flip_first(shapes)
    rel = relations(shapes, **edit)
    if message is None:
        batch(vora, scene, shapes, rel)
        out = vora._debug_turbid_scene_relations_embree(scene)
        assert out["parts"][0]["alias_medium_id"] is None
        assert list(out) == ["contract_revision", "relation_revision", "owners", "parts", "overlaps", "vertices",
                             "triangles"]
    else:
        with pytest.raises(ValueError, match=message):
            batch(vora, scene, shapes, rel)
        assert vora._debug_turbid_residency_embree(scene)["counters"]["commit_count"] == 0


def test_duplicate_overlap(vora, scene, shapes):
    v, t = shapes.merge(shapes.cube(), shapes.cube(2, 3))
    rel = relations(shapes, overlaps=np.array([[3, 5], [3, 5]], np.uint64))
    rel["owners"].append(dict(owner_id=101, instance_id=4, component_id=2, medium_id=5, domain_key=1))
    rel["parts"].append(dict(rel["parts"][0], part_id=201, owner_id=101, medium_id=5, backend_instance_id=1,
                             bounds_min=[2, 2, 2], bounds_max=[3, 3, 3], vertex_offset=8, triangle_offset=12))
    rel.update(vertices=v, triangles=t)
    with pytest.raises(ValueError, match="duplicate Turbid global overlap relation"):
        batch(vora, scene, shapes, rel)


def test_relation_revision_rule(vora, scene, shapes):
    batch(vora, scene, shapes, relations(shapes, relation_revision=4))
    batch(vora, scene, shapes, relations(shapes, relation_revision=1))
    assert vora._debug_turbid_scene_relations_embree(scene)["relation_revision"] == 4
    changed = relations(shapes, relation_revision=2)
    changed["parts"][0]["part_id"] = 300
    batch(vora, scene, shapes, changed)
    assert vora._debug_turbid_scene_relations_embree(scene)["relation_revision"] == 5
    far = relations(shapes, relation_revision=50)
    batch(vora, scene, shapes, far)
    assert vora._debug_turbid_scene_relations_embree(scene)["relation_revision"] == 50


def test_synthesized_identifiers(vora, scene, shapes):
    req = cube_domain(shapes, key=1, instance_id=2, component_id=3, medium_id=4, geometry_id=5)
    req["geometry_revision"] = 3
    batch(vora, scene, shapes, None, req)
    out = vora._debug_turbid_scene_relations_embree(scene)
    assert out["owners"][0]["owner_id"] == 0xb77ace457aeb7f52
    assert out["parts"][0]["part_id"] == 0xdc39be5ae52d54df
    assert out["relation_revision"] == 3
    part = out["parts"][0]
    assert (part["backend_instance_id"], part["shift"], part["volume"]) == (0, (0.0, 0.0, 0.0), 1.0)
    batch(vora, scene, shapes, None, req)  # committed relations stay; synthesis changes nothing
    again = vora._debug_turbid_scene_relations_embree(scene)
    assert (again["owners"], again["parts"], again["relation_revision"]) == (out["owners"], out["parts"], 3)


@pytest.mark.parametrize("linear,translation,volume", [
    (np.eye(3), (5, -2, 1), 1.0),
    (np.eye(3) * 2, (0, 0, 0), 8.0),
    (np.diag([2.0, 0.5, 3.0]), (-1, 4, 0.25), 3.0),
    (np.diag([-1.0, 1.0, 1.0]), (3, 0, 0), 1.0),
])
def test_synthesized_relations_of_placed_instances(vora, scene, shapes, linear, translation, volume):
    """Relations hold world-space parts, so placed instances pass the relation and coverage checks."""
    corners = shapes.cube_vertices().astype(np.float64) @ np.asarray(linear).T + translation
    mirrored = np.linalg.det(linear) < 0
    req = cube_domain(shapes, object_to_world=shapes.affine(linear, translation),
                      closed_orientation=-1 if mirrored else 1,
                      bounds_min=corners.min(0).tolist(), bounds_max=corners.max(0).tolist())
    batch(vora, scene, shapes, None, req)
    out = vora._debug_turbid_scene_relations_embree(scene)
    part = out["parts"][0]
    assert part["volume"] == pytest.approx(volume, rel=1e-12)
    assert np.allclose(part["bounds_min"], corners.min(0)) and np.allclose(part["bounds_max"], corners.max(0))
    assert np.allclose(out["vertices"], corners)


def test_committed_relations_stay_in_force(vora, scene, shapes):
    batch(vora, scene, shapes, None, cube_domain(shapes, key=1))
    with pytest.raises(ValueError, match="^Turbid domain/relation owner coverage mismatch$"):
        batch(vora, scene, shapes, None, cube_domain(shapes, key=1),
              cube_domain(shapes, key=2, instance_id=7, medium_id=8))
    with pytest.raises(ValueError, match="^Missing Turbid domain/relation owner coverage$"):
        batch(vora, scene, shapes, None, cube_domain(shapes, key=1, medium_id=9))


def test_relations_supplied_once_per_batch(vora, scene, shapes):
    d = dict(request=cube_domain(shapes), config=shapes.config(16), scene_relations=relations(shapes))
    with pytest.raises(ValueError, match="^Turbid scene relations must be supplied once per batch$"):
        vora._build_turbid_domains_embree(scene, [d], relations(shapes))
    with pytest.raises(ValueError, match="^Turbid scene relations must be supplied once per batch$"):
        vora._build_turbid_domains_embree(scene, [d, d])
    assert vora._build_turbid_domains_embree(scene, [d])[0]["owner_count"] == 1


def test_geometry_mismatch_with_the_domain(vora, scene, shapes):
    batch(vora, scene, shapes, relations(shapes))
    moved = relations(shapes, part_edits=[lambda p: p.update(bounds_min=[0.5, 0, 0], bounds_max=[1.5, 1, 1])])
    moved["vertices"] = shapes.cube_vertices() + np.array([0.5, 0, 0], np.float32)
    with pytest.raises(ValueError, match="^Turbid domain/relation vertex mismatch$"):
        batch(vora, scene, shapes, moved)


def test_new_manager_has_empty_relations(vora, scene):
    out = vora._debug_turbid_scene_relations_embree(scene)
    assert (out["contract_revision"], out["relation_revision"], out["owners"], out["parts"], out["overlaps"]) == (
        1, 1, [], [], [])
    assert out["vertices"].shape == (0, 3) and out["triangles"].shape == (0, 3)


def test_any_mapping_is_accepted_as_a_description_entry(vora, scene, shapes):
    from types import MappingProxyType
    d = dict(request=MappingProxyType(cube_domain(shapes)), config=MappingProxyType(shapes.config(16)))
    assert vora._build_turbid_domains_embree(scene, [d], MappingProxyType(relations(shapes)))[0]["sample_count"] == 16
