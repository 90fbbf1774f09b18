"""Turbid domain requests and states shared by the GPU residency tests."""
import numpy as np
import pytest

FIELDS = ["absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar", "absorbed_lw_top",
          "absorbed_lw_bottom", "temperature", "an", "gs", "ci", "phi_f", "sensible_heat", "latent_heat",
          "emitted_longwave"]
CUBE = np.array([[x, y, z] for x in (0, 1) for y in (0, 1) for z in (0, 1)], np.float32)
CUBE_TRIANGLES = np.array([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
                           [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]], np.uint32)
DOMAIN_STAGES = ["derived_prune_stage", "allocation:1", "allocation:2", "upload:1", "upload:2",
                 "table_stage", "table_replace", "removal"]
STATE_STAGES = ["derived_prune_stage", "state_allocation:1", "state_allocation:2", "state_upload:1",
                "state_upload:2", "state_table_stage", "state_table_replace", "state_removal"]


def crown_request(key, lo=0.0):
    component = dict(instance_id=key, component_id=2, medium_id=3, geometry_id=4, bounds_min=[lo] * 3,
                     bounds_max=[lo + 1] * 3, leaf_area_density=1.0, leaf_length=0.1, leaf_width=0.05,
                     leaf_angle_distribution="spherical")
    return dict(vertices=CUBE + lo, triangles=CUBE_TRIANGLES, components=[component], domain_key=key)


def config(budget, seed=7):
    return dict(quality="standard", sample_budget=budget, seed=seed, orientation_theta_bins=4,
                orientation_phi_bins=8, max_samples_per_leaf_cell=16)


def build_on_cpu(vora, cpu, *budgets, seed=7):
    """Domains built by the deterministic host sampler, one per budget."""
    return [vora._build_turbid_domain_embree(cpu, crown_request(i + 1, 2.0 * i), config(b, seed))["domain_id"]
            for i, b in enumerate(budgets)]


def state_dict(n, temperature):
    def branch(t):
        values = {name: np.zeros(n, np.float32) for name in FIELDS}
        values["temperature"] = np.asarray(t, np.float32)
        values["converged"] = np.ones(n, np.uint8)
        return values
    return {"p_sun": np.full(n, 0.25), "sunlit": branch(temperature), "shaded": branch(np.asarray(temperature) - 2)}


def two_owner_request():
    request = crown_request(1)
    second = dict(request["components"][0], component_id=5, medium_id=6, bounds_min=[0, 0, 0], bounds_max=[1, 1, 1])
    request["components"].append(second)
    return request


def random_state(n):
    """A state with random temperatures, sunlit fractions and assimilation, a third of the shaded branch unconverged."""
    rng = np.random.default_rng(5)
    state = state_dict(n, rng.uniform(280, 310, n))
    state["p_sun"] = rng.uniform(0, 1, n)
    state["sunlit"]["an"] = rng.uniform(0, 20, n).astype(np.float32)
    state["shaded"]["converged"][::3] = 0
    return state


def assert_groups_match(device, host, names, keys, rel):
    """Aggregation groups of a device backend against the CPU's on the same state."""
    assert len(device["groups"]) == len(host["groups"]) == 2
    for d, h in zip(device["groups"], host["groups"]):
        assert (d["instance_id"], d["component_id"], d["support"], d["converged"]) == \
            (h["instance_id"], h["component_id"], h["support"], h["converged"])
        assert list(d["fields"]) == names
        assert (d["leaf_area"], d["p_sun"]) == pytest.approx((h["leaf_area"], h["p_sun"]), rel=rel)
        for name in names:
            for key in keys:
                assert d["fields"][name][key] == pytest.approx(h["fields"][name][key], rel=rel, abs=rel)
