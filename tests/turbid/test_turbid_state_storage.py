import numpy as np
import pytest

STALE_STATE = r"^Stale TurbidState token belongs to another scene/domain or revision\. No fallback was performed\.$"
STALE_DOMAIN = r"^Stale TurbidDomain handle belongs to another scene/domain\. No fallback was performed\.$"
SPECTRUM = (np.array([500.0, 600.0], np.float32), np.array([10.0, 10.0], np.float32),
            np.full(16, 0.5, np.float32), np.full(16, 0.25, np.float32))


def test_same_values_return_the_same_token(storages, crown_state):
    first = storages.build_state(9, crown_state())
    assert storages.build_state(9, crown_state()) == first
    assert (first["state_revision"], first["stage"], first["workflow_revision"]) == (1, "generic", 1)
    assert storages.state_ids() == [first["state_id"]]


def test_changed_values_take_the_next_revision_and_old_tokens_go_stale(storages, crown_state):
    first = storages.build_state(9, crown_state())
    second = storages.build_state(9, crown_state(p_sun=0.4))
    assert second["state_id"] == first["state_id"] and second["state_revision"] == 2
    with pytest.raises(ValueError, match=STALE_STATE):
        storages.resolve_state(first)
    state = storages.resolve_state(second)
    assert state["sample_ids"] == [(7 << 32) + i for i in range(8)]
    assert state["sample_weights"] == [0.5] * 8


@pytest.mark.parametrize("edit,kwargs,message", [
    (lambda s: s.update(p_sun=np.full(7, 0.5)), {}, "^p_sun must be a one-dimensional sample array$"),
    (lambda s: s["p_sun"].__setitem__(3, 1.5), {}, r"^p_sun must be within \[0, 1\]$"),
    (lambda s: s["sunlit"]["converged"].__setitem__(0, 2), {}, "^Turbid convergence flag must be zero or one$"),
    (lambda s: s["shaded"]["ci"].__setitem__(1, np.inf), {}, "^non-finite Turbid state field: ci$"),
    (lambda s: None, {"stage": 1}, "^radiation-stage TurbidState requires spectral state$"),
    (lambda s: None, {"stage": 4}, "^reserved Turbid workflow stage$"),
    (lambda s: None, {"workflow": 0}, "^workflow revision must be non-zero$"),
])
def test_build_rejects(storages, crown_state, edit, kwargs, message):
    state = crown_state()
    edit(state)
    with pytest.raises(ValueError, match=message):
        storages.build_state(9, state, **kwargs)
    assert storages.state_ids() == []


def test_unknown_domain_is_stale(storages, crown_state):
    with pytest.raises(ValueError, match=STALE_DOMAIN):
        storages.build_state(10, crown_state())


def test_generic_state_may_carry_a_spectrum(storages, crown_state):
    token = storages.build_state(9, crown_state(), spectrum=SPECTRUM)
    assert storages.resolve_state(token)["wavelengths"] == [500.0, 600.0]
    assert storages.build_state(9, crown_state(), stage=1, workflow=3, spectrum=SPECTRUM)["state_revision"] == 2


@pytest.mark.parametrize("domain_change,message", [
    ({"sample_ids": np.array([5, 6, 7, 8, 9, 10, 11, 5], np.uint64)},
     "^duplicate or missing stable state sample id$"),
])
def test_host_state_validation_against_the_domain(storages, crown_state, crown, domain_change, message):
    storages.set_domain(crown["domain"](**domain_change))
    with pytest.raises(ValueError, match=message):
        storages.build_state(9, crown_state())


def test_property_ids_must_match_the_component(storages, crown_state, crown):
    domain = crown["domain"]()
    domain["property_ids"][2, 1] = 99
    storages.set_domain(domain)
    with pytest.raises(ValueError, match="^Turbid sample property ids do not match domain component$"):
        storages.build_state(9, crown_state())


def edit_token(**changes):
    return lambda t: {**t, **changes}


@pytest.mark.parametrize("change", [
    edit_token(stage="energy_balance"),
    edit_token(workflow_revision=2),
    edit_token(state_revision=2),
    edit_token(sampling_revision=5),
    edit_token(domain_id=77),
    lambda t: {**t, "state_id": t["state_id"] + 1000},
])
def test_stale_state_tokens(storages, crown_state, change):
    token = storages.build_state(9, crown_state())
    with pytest.raises(ValueError, match=STALE_STATE):
        storages.resolve_state(change(token))


def test_domain_changes_make_states_stale_then_pruned(storages, crown_state, crown):
    token = storages.build_state(9, crown_state())
    # A rebuilt domain: the stored state no longer matches its samples.
    storages.set_domain(crown["domain"](sampling_revision=2))
    with pytest.raises(ValueError, match="^sampling revision mismatch$"):
        storages.resolve_state(token)
    storages.retain()
    assert storages.state_ids() == []
    with pytest.raises(ValueError, match=STALE_STATE):
        storages.resolve_state(token)
    # The domain's next state takes a new identifier.
    assert storages.build_state(9, crown_state())["state_id"] != token["state_id"]


def test_removed_domain_is_stale_until_its_state_is_pruned(storages, crown_state):
    token = storages.build_state(9, crown_state())
    storages.remove_domain(9)
    with pytest.raises(ValueError, match=STALE_DOMAIN):
        storages.resolve_state(token)
    storages.retain()
    with pytest.raises(ValueError, match=STALE_STATE):
        storages.resolve_state(token)


def test_retain_keeps_matching_states(storages, crown_state):
    token = storages.build_state(9, crown_state())
    storages.retain()
    assert storages.resolve_state(token)["device_resident"] == 0


def test_device_radiation_states_always_advance(storages):
    wl, bw = np.array([500.0, 600.0]), np.array([10.0, 10.0])
    first = storages.build_device_radiation(9, 4, wl, bw)
    second = storages.build_device_radiation(9, 4, wl, bw)
    assert (first["stage"], first["workflow_revision"], first["state_revision"]) == ("radiation", 4, 1)
    assert second["state_id"] == first["state_id"] and second["state_revision"] == 2
    state = storages.resolve_state(second)
    assert state["device_resident"] == 1 and state["wavelengths"] == [500.0, 600.0]


@pytest.mark.parametrize("wl,bw,message", [
    ([], [], "^device radiation-stage TurbidState requires spectral bands$"),
    ([], [10.0], "^partial resident Turbid radiation spectrum$"),
    ([600.0, 500.0], [1.0, 1.0], "^Turbid radiation bands must be finite, increasing, and positive$"),
])
def test_device_radiation_rejects(storages, wl, bw, message):
    with pytest.raises(ValueError, match=message):
        storages.build_device_radiation(9, 1, np.array(wl), np.array(bw))
    with pytest.raises(ValueError, match="^workflow revision must be non-zero$"):
        storages.build_device_radiation(9, 0, np.array([500.0]), np.array([1.0]))


def test_device_energy_balance_replaces_its_source(storages, crown_state):
    radiation = storages.build_device_radiation(9, 1, np.array([500.0, 600.0]), np.array([10.0, 10.0]))
    balance = storages.build_device_energy_balance(9, 2, radiation)
    assert (balance["stage"], balance["state_id"], balance["state_revision"]) == (
        "energy_balance", radiation["state_id"], 2)
    assert storages.resolve_state(balance)["wavelengths"] == [500.0, 600.0]
    with pytest.raises(ValueError, match=STALE_STATE):
        storages.build_device_energy_balance(9, 3, radiation)
    generic = storages.build_state(9, crown_state())
    with pytest.raises(ValueError, match="^EnergyBalance requires a static-physiology- or radiation-stage token$"):
        storages.build_device_energy_balance(9, 3, generic)


def test_allocation_failure_while_checking_the_stored_state_reaches_the_caller(storages, crown_state):
    token = storages.build_state(9, crown_state())
    storages.exhaust_memory(1)  # only the check of the stored state fails
    with pytest.raises(MemoryError):
        storages.build_state(9, crown_state(p_sun=0.3))
    storages.resolve_state(token)
