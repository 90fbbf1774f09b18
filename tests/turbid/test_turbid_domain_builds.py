import numpy as np
import pytest

STALE = r"^Stale TurbidDomain handle belongs to another scene/domain\. No fallback was performed\.$"


def cube_request(shapes, **component_overrides):
    v, t = shapes.cube()
    return shapes.request(v, t, shapes.component(**component_overrides))


def build(vora, scene, req, cfg):
    return vora._build_turbid_domain_embree(scene, req, cfg)


def samples(vora, scene, domain_id):
    return vora._debug_turbid_domain_samples_embree(scene, domain_id)


def test_same_request_twice_changes_nothing(vora, scene, shapes):
    req, cfg = cube_request(shapes), shapes.config(64)
    first = build(vora, scene, req, cfg)
    before = samples(vora, scene, first["domain_id"])
    second = build(vora, scene, req, cfg)
    assert second == first
    assert np.array_equal(samples(vora, scene, first["domain_id"])["sample_id"], before["sample_id"])


def test_new_seed_rebuilds_under_the_same_identifier(vora, scene, shapes):
    req = cube_request(shapes)
    first = build(vora, scene, req, shapes.config(64, seed=1))
    second = build(vora, scene, req, shapes.config(64, seed=2))
    assert second["domain_id"] == first["domain_id"]
    assert (second["build_count"], second["resident_revision"]) == (2, 2)
    assert second["domain_revision"] == 2 and second["geometry_revision"] == 1
    assert second["sampling_revision"] == 2
    # content changes bump the geometry revision
    third = build(vora, scene, cube_request(shapes, leaf_area_density=2.0), shapes.config(64, seed=2))
    assert third["geometry_revision"] == 2 and third["build_count"] == 3


def test_extension_keeps_prefix_and_halves_weights(vora, scene, shapes):
    req = cube_request(shapes)
    first = build(vora, scene, req, shapes.config(100))
    small = samples(vora, scene, first["domain_id"])
    grown = build(vora, scene, req, shapes.config(200))
    assert (grown["extension_count"], grown["resident_revision"], grown["build_count"]) == (1, 2, 1)
    large = samples(vora, scene, first["domain_id"])
    assert np.array_equal(large["sample_id"][:100], small["sample_id"])
    assert np.array_equal(large["position"][:100], small["position"])
    assert np.all(large["weight"] * 2 == small["weight"][0])
    shrunk = build(vora, scene, req, shapes.config(50))
    assert (shrunk["requested_sample_budget"], shrunk["resident_sample_budget"], shrunk["sample_count"]) == (50, 200, 200)


def test_extension_carries_property_ids_and_revisions(vora, scene, shapes):
    """A larger budget with new property ids and revisions keeps them instead of dropping them."""
    first = build(vora, scene, cube_request(shapes), shapes.config(100))
    req = cube_request(shapes, property_ids=[5, 6, 7, 8])
    req.update(transport_revision=9, property_revision=4)
    grown = build(vora, scene, req, shapes.config(200))
    assert grown["extension_count"] == 1
    assert (grown["transport_revision"], grown["property_revision"]) == (9, 4)
    assert np.all(samples(vora, scene, first["domain_id"])["property_ids"] == [5, 6, 7, 8])


def test_metadata_updates(vora, scene, shapes):
    first = build(vora, scene, cube_request(shapes), shapes.config(64))
    ids = samples(vora, scene, first["domain_id"])["sample_id"]
    relabelled = build(vora, scene, cube_request(shapes, property_ids=[1, 1, 2, 3]), shapes.config(64))
    assert relabelled["resident_revision"] == 2 and relabelled["sampling_revision"] == 1
    after = samples(vora, scene, first["domain_id"])
    assert np.all(after["property_ids"] == [1, 1, 2, 3]) and np.array_equal(after["sample_id"], ids)
    rebinned = build(vora, scene, cube_request(shapes, property_ids=[1, 1, 2, 3]),
                     shapes.config(64, orientation_theta_bins=6))
    assert rebinned["sampling_revision"] == 2 and rebinned["resident_revision"] == 2
    req = cube_request(shapes, property_ids=[1, 1, 2, 3])
    req.update(domain_revision=7, transport_revision=5)
    revised = build(vora, scene, req, shapes.config(64, orientation_theta_bins=6))
    assert revised["domain_revision"] == 1 and revised["transport_revision"] == 5


def test_extension_function(vora, scene, shapes):
    first = build(vora, scene, cube_request(shapes), shapes.config(64, seed=3))
    with pytest.raises(ValueError, match="^Changing the Turbid seed requires a domain rebuild$"):
        vora._extend_turbid_samples_embree(scene, first["domain_id"], shapes.config(128, seed=4))
    same = vora._extend_turbid_samples_embree(scene, first["domain_id"], shapes.config(32, seed=3))
    assert (same["requested_sample_budget"], same["sample_count"], same["extension_count"]) == (32, 64, 0)
    grown = vora._extend_turbid_samples_embree(scene=scene, domain_id=first["domain_id"],
                                               config=shapes.config(128, seed=3))
    assert (grown["sample_count"], grown["extension_count"], grown["sampling_revision"]) == (128, 1, 2)


def test_stale_handles(vora, shapes):
    one, other = vora.EmbreeSceneManager(), vora.EmbreeSceneManager()
    built = build(vora, one, cube_request(shapes), shapes.config(32))
    for call in (lambda: vora._turbid_domain_revisions_embree(other, built["domain_id"]),
                 lambda: vora._turbid_domain_revisions_embree(one, 0),
                 lambda: vora._debug_turbid_domain_samples_embree(other, built["domain_id"]),
                 lambda: vora._extend_turbid_samples_embree(other, built["domain_id"], shapes.config(64))):
        with pytest.raises(ValueError, match=STALE):
            call()
    assert vora._turbid_domain_revisions_embree(one, built["domain_id"]) == built
    with pytest.raises(TypeError):
        vora._turbid_domain_revisions_embree(scene=one, domain_id=built["domain_id"])


STAGES = ["packaging", "derived_prune_stage", "table_stage", "table_replace", "removal"]


@pytest.mark.parametrize("operation", ["build", "extend", "batch"])
@pytest.mark.parametrize("stage", STAGES)
def test_fault_stages_leave_the_manager_unchanged(vora, hooks, scene, shapes, stage, operation):
    req = cube_request(shapes)
    first = build(vora, scene, req, shapes.config(32))
    hooks.turbid_adopt_state(scene, first["domain_id"], 901, False)
    hooks.turbid_adopt_field(scene, 901, 902)
    calls = {
        "build": lambda: build(vora, scene, req, shapes.config(32, seed=9)),
        "extend": lambda: vora._extend_turbid_samples_embree(scene, first["domain_id"], shapes.config(64)),
        "batch": lambda: vora._build_turbid_domains_embree(scene, [dict(request=req, config=shapes.config(32, seed=9))]),
    }
    before = (vora._debug_turbid_residency_embree(scene), samples(vora, scene, first["domain_id"])["sample_id"],
              vora._debug_turbid_scene_relations_embree(scene)["owners"], hooks.turbid_state_field_ids(scene))
    vora._set_turbid_commit_failure_embree(scene, stage)
    with pytest.raises(RuntimeError, match=f"^Injected Embree Turbid commit failure: {stage}$"):
        calls[operation]()
    after = (vora._debug_turbid_residency_embree(scene), samples(vora, scene, first["domain_id"])["sample_id"],
             vora._debug_turbid_scene_relations_embree(scene)["owners"], hooks.turbid_state_field_ids(scene))
    assert after[0] == before[0] and np.array_equal(after[1], before[1]) and after[2:] == before[2:]
    retried = calls[operation]()
    assert vora._debug_turbid_residency_embree(scene)["counters"]["commit_count"] == 2
    # the retry resampled the domain, so its state and field are pruned
    assert hooks.turbid_state_field_ids(scene) == ([], [])
    assert retried


def test_failed_build_loses_its_identifier(vora, scene, shapes):
    vora._set_turbid_commit_failure_embree(scene, "packaging")
    with pytest.raises(RuntimeError):
        build(vora, scene, cube_request(shapes, component_id=40), shapes.config(16))
    lost = vora._debug_turbid_residency_embree(scene)
    assert lost["domains"] == []
    later = build(vora, scene, cube_request(shapes, component_id=40), shapes.config(16))
    assert vora._debug_turbid_residency_embree(scene)["domains"][0]["domain_id"] == later["domain_id"]


def test_unused_stage_names_stay_armed(vora, hooks, scene, shapes):
    vora._set_turbid_commit_failure_embree(scene, "allocation:1")
    build(vora, scene, cube_request(shapes), shapes.config(16))
    other = vora.EmbreeSceneManager()
    vora._set_turbid_commit_failure_embree(other, "packaging")
    build(vora, scene, cube_request(shapes), shapes.config(16, seed=5))
    vora._set_turbid_commit_failure_embree(other, "")
    build(vora, other, cube_request(shapes), shapes.config(16))
    vora._set_turbid_commit_failure_embree(scene, "packaging")
    vora._set_turbid_commit_failure_embree(scene, "")
    build(vora, scene, cube_request(shapes), shapes.config(16, seed=6))


def test_residency_generations(vora, hooks, scene, shapes):
    assert vora._debug_turbid_residency_embree(scene) == {
        "domains": [], "counters": dict(allocation_count=0, upload_count=0, free_count=0, generation_count=0,
                                        commit_count=0)}
    a = build(vora, scene, cube_request(shapes, component_id=10), shapes.config(16))
    b = build(vora, scene, cube_request(shapes, component_id=11), shapes.config(16))
    res = vora._debug_turbid_residency_embree(scene)
    assert [(r["domain_id"], r["buffer_generation_id"]) for r in res["domains"]] == [(a["domain_id"], 1),
                                                                                     (b["domain_id"], 2)]
    build(vora, scene, cube_request(shapes, component_id=10), shapes.config(16))  # unchanged
    res = vora._debug_turbid_residency_embree(scene)
    assert res["counters"]["generation_count"] == 2 and res["counters"]["commit_count"] == 3
    build(vora, scene, cube_request(shapes, component_id=11), shapes.config(32))  # extended
    res = vora._debug_turbid_residency_embree(scene)
    assert [r["buffer_generation_id"] for r in res["domains"]] == [1, 3]


@pytest.mark.parametrize("reversed_ids,kept", [(False, True), (True, False)])
def test_domain_commit_prunes_states_and_fields(vora, hooks, scene, shapes, reversed_ids, kept):
    first = build(vora, scene, cube_request(shapes), shapes.config(16))
    hooks.turbid_adopt_state(scene, first["domain_id"], 77, reversed_ids)
    hooks.turbid_adopt_field(scene, 77, 78)
    build(vora, scene, cube_request(shapes, property_ids=[0, 0, 0, 0]), shapes.config(16))  # unchanged domain
    assert hooks.turbid_state_field_ids(scene) == (([77], [78]) if kept else ([], []))


def test_batch_replaces_the_domain_set(vora, scene, shapes):
    a = build(vora, scene, cube_request(shapes, component_id=20), shapes.config(16))
    batch = vora._build_turbid_domains_embree(scene, [dict(request=cube_request(shapes, component_id=21),
                                                           config=shapes.config(16))])
    assert len(batch) == 1
    with pytest.raises(ValueError, match=STALE):
        vora._turbid_domain_revisions_embree(scene, a["domain_id"])
    assert [r["domain_id"] for r in vora._debug_turbid_residency_embree(scene)["domains"]] == [batch[0]["domain_id"]]


def test_batch_naming_one_key_twice(vora, scene, shapes):
    req = cube_request(shapes)
    out = vora._build_turbid_domains_embree(scene, [dict(request=req, config=shapes.config(16)),
                                                    dict(request=req, config=shapes.config(32))])
    assert out[0]["domain_id"] == out[1]["domain_id"]
    assert (out[0]["sample_count"], out[1]["sample_count"], out[1]["extension_count"]) == (16, 32, 1)
    assert len(vora._debug_turbid_residency_embree(scene)["domains"]) == 1


def test_batch_description_errors(vora, scene, shapes):
    with pytest.raises(KeyError, match="config"):
        vora._build_turbid_domains_embree(scene, [dict(request=cube_request(shapes))])
    with pytest.raises(TypeError):
        vora._build_turbid_domains_embree(scene, [[("request", 1)]])
    assert vora._debug_turbid_residency_embree(scene)["counters"]["commit_count"] == 0


def test_preflight_and_exhaustion(vora, scene, shapes):
    assert vora.TURBID_MAX_SAMPLE_BUDGET == 4194303
    for budget in (1, 4194303):
        assert vora._preflight_turbid_sampling_embree(scene, shapes.config(budget)) == 4194303
    with pytest.raises(OverflowError):
        vora._preflight_turbid_sampling_embree(scene, shapes.config(4194304))
    with pytest.raises(ValueError, match="^unknown Turbid sampling quality: ultra$"):
        vora._preflight_turbid_sampling_embree(scene, shapes.config(quality="ultra"))
    cfg = shapes.config()
    cfg.pop("seed")
    with pytest.raises(KeyError):
        vora._preflight_turbid_sampling_embree(scene=scene, config=cfg)
    with pytest.raises(ValueError, match="^Turbid orientation exceeds native device indexing$"):
        vora._preflight_turbid_sampling_embree(scene, shapes.config(orientation_theta_bins=65536,
                                                                    orientation_phi_bins=32768))
    expected = dict(last_id=2**64 - 2, first_exhausted=True, second_exhausted=True, reused=False)
    assert vora._test_turbid_domain_id_exhaustion() == expected
    assert list(vora._test_turbid_domain_id_exhaustion()) == list(expected)
    assert build(vora, scene, cube_request(shapes), shapes.config(16))["domain_id"] < 2**32


def test_extension_far_beyond_the_first_candidate_limit(vora, scene, shapes):
    """A budget of 2 searched 2048 candidates; its extension to 4096 needs more than that."""
    first = build(vora, scene, cube_request(shapes), shapes.config(2))
    grown = vora._extend_turbid_samples_embree(scene, first["domain_id"], shapes.config(4096))
    assert grown["sample_count"] == 4096
    assert np.array_equal(samples(vora, scene, first["domain_id"])["sample_id"][:2],
                          vora._debug_turbid_samples_embree(scene, cube_request(shapes), "standard", 7, 2)[
                              "payload"]["sample_id"])
