import numpy as np
import pytest

STALE_STATE = r"^Stale TurbidState token belongs to another scene/domain or revision\. No fallback was performed\.$"
STALE_DOMAIN = r"^Stale TurbidDomain handle belongs to another scene/domain\. No fallback was performed\.$"
N = 64


@pytest.fixture
def crown(scene, cube_crown):
    return cube_crown(scene)


@pytest.fixture
def values(make_branch):
    rng = np.random.default_rng(11)

    def make(p_sun=None, **columns):
        apar_s, apar_h = rng.uniform(50, 100, N), rng.uniform(5, 20, N)
        return {"p_sun": rng.uniform(0, 1, N) if p_sun is None else p_sun,
                "sunlit": make_branch(N, apar=apar_s, **columns), "shaded": make_branch(N, apar=apar_h, **columns)}
    return make


def test_build_twice_is_one_generation_and_two_commits(vora, scene, crown, values):
    state = values()
    first = vora._build_turbid_state_embree(scene, crown, state)
    assert vora._build_turbid_state_embree(scene, crown, state) == first
    assert (first["backend"], first["workflow"], first["executor"]) == (
        "embree", "turbid_state_residency", "embree.cpp.turbid_state")
    residency = vora._debug_turbid_state_residency_embree(scene)
    assert residency["states"] == [{"state_id": first["state_id"], "domain_id": crown,
                                    "state_revision": 1, "buffer_generation_id": 1}]
    assert (residency["generation_count"], residency["commit_count"]) == (1, 2)


def test_unknown_domain_fails_before_the_state_is_read(vora, scene, crown):
    with pytest.raises(ValueError, match=STALE_DOMAIN):
        vora._build_turbid_state_embree(scene, crown + 100, {"nothing": 1})
    with pytest.raises(TypeError):
        vora._build_turbid_state_embree(scene, -1, {})


def test_armed_packaging_failure_leaves_the_committed_state(vora, scene, crown, values):
    token = vora._build_turbid_state_embree(scene, crown, values())
    vora._set_turbid_commit_failure_embree(scene, "state_packaging")
    with pytest.raises(RuntimeError, match="^Injected Embree Turbid commit failure: state_packaging$"):
        vora._build_turbid_state_embree(scene, crown, values())
    vora._aggregate_turbid_state_embree(scene, token, ["apar"], "components", None)
    assert vora._build_turbid_state_embree(scene, crown, values())["state_revision"] == 2


def test_aggregation_matches_direct_weighted_sums(vora, scene, crown, values):
    state = values()
    token = vora._build_turbid_state_embree(scene, crown, state)
    out = vora._aggregate_turbid_state_embree(scene, token, ["apar", "gs"], "components", None)
    assert out["state_token"] is token
    assert list(out) == ["state_token", "groups", "diagnostics", "backend", "workflow", "executor", "native"]
    assert (out["workflow"], out["executor"]) == ("turbid_state_aggregation", "embree.cpp.turbid_state_reduction")
    (group,) = out["groups"]
    w = vora._debug_turbid_domain_samples_embree(scene, crown)["weight"].astype(np.float64)
    p = state["p_sun"].astype(np.float32).astype(np.float64)
    s = state["sunlit"]["apar"].astype(np.float32).astype(np.float64)
    h = state["shaded"]["apar"].astype(np.float32).astype(np.float64)
    wn = w / w.sum()
    assert (group["instance_id"], group["component_id"], group["support"], group["converged"]) == (1, 2, N, N)
    assert group["leaf_area"] == pytest.approx(w.sum(), rel=1e-12)
    assert group["p_sun"] == pytest.approx(np.sum(wn * p), rel=1e-12)
    assert group["fields"]["apar"]["mean"] == pytest.approx(np.sum(wn * (p * s + (1 - p) * h)), rel=1e-12)
    assert list(group["fields"]) == ["apar", "gs"]


@pytest.mark.parametrize("mode,ids,message", [
    ("components", [1], r"^requested sample IDs require diagnostics='samples'$"),
    ("samples", None, "^sample diagnostics require explicit requested sample IDs$"),
    ("Samples", None, r"^Turbid diagnostics must be 'components' or 'samples'$"),
])
def test_aggregation_mode_rules_come_first(vora, scene, mode, ids, message):
    with pytest.raises(ValueError, match=message):
        vora._aggregate_turbid_state_embree(scene, {"not": "a token"}, ["apar"], mode, ids)


def test_sample_diagnostics_and_counters(vora, scene, crown, values):
    state = values()
    token = vora._build_turbid_state_embree(scene, crown, state)
    ids = vora._debug_turbid_domain_samples_embree(scene, crown)["sample_id"]
    out = vora._aggregate_turbid_state_embree(scene, token, ["apar"], "samples", [ids[5], ids[2], ids[5]])
    samples = out["samples"]
    assert samples["sample_id"].tolist() == [ids[5], ids[2], ids[5]]
    assert samples["p_sun"].tolist() == state["p_sun"].astype(np.float32)[[5, 2, 5]].tolist()
    assert samples["apar"]["shaded"].tolist() == state["shaded"]["apar"][[5, 2, 5]].tolist()
    empty = vora._aggregate_turbid_state_embree(scene, token, ["apar"], "samples", [])
    assert empty["samples"]["sample_id"].size == 0
    with pytest.raises(ValueError, match="^requested Turbid diagnostic sample ID is not resident$"):
        vora._aggregate_turbid_state_embree(scene, token, ["apar"], "samples", [12345])
    with pytest.raises(ValueError, match="^Turbid aggregation fields cannot be empty$"):
        vora._aggregate_turbid_state_embree(scene, token, [], "components", None)
    vora._aggregate_turbid_state_embree(scene, token, ["apar"], "components", None)
    residency = vora._debug_turbid_state_residency_embree(scene)
    assert (residency["aggregate_download_count"], residency["sample_download_count"]) == (1, 2)


def test_domain_commits_that_prune_make_state_tokens_stale(vora, scene, cube_crown, crown, values):
    token = vora._build_turbid_state_embree(scene, crown, values())
    cube_crown(scene, seed=8)  # a rebuilt domain: new samples under the same identifier
    with pytest.raises(ValueError, match=STALE_STATE):
        vora._aggregate_turbid_state_embree(scene, token, ["apar"], "components", None)
    assert vora._debug_turbid_state_residency_embree(scene)["states"] == []
    rebuilt = vora._build_turbid_state_embree(scene, crown, values())
    assert rebuilt["state_id"] != token["state_id"] and rebuilt["state_revision"] == 1
