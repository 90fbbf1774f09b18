import numpy as np
import pytest

STALE_FIELD = r"^Stale TurbidField token belongs to another scene/domain/state\. No fallback was performed\.$"
STALE_STATE = r"^Stale TurbidState token belongs to another scene/domain or revision\. No fallback was performed\.$"
STALE_DOMAIN = r"^Stale TurbidDomain handle belongs to another scene/domain\. No fallback was performed\.$"
CHANNELS = {"source": "temperature", "direct": "apar", "diffuse": "apar"}
THERMAL, SIF = 1, 2
BUDGET = 1 << 24



@pytest.fixture
def state(storages, crown_state):
    return storages.build_state(9, crown_state(), stage=3, workflow=2)


def test_field_token_dict_round_trip(storages, state, hooks):
    token = storages.build_field(state, CHANNELS, BUDGET)
    assert list(token)[:5] == ["field_id", "domain_id", "field_revision", "state_id", "stage"]
    assert (token["orientation_theta_bins"], token["orientation_phi_bins"], token["workflow"]) == (
        4, 8, "turbid_field_assembly")
    back = hooks.turbid_field_token_roundtrip(token)
    assert {k: back[k] for k in token if k not in ("backend", "executor")} == {
        k: token[k] for k in token if k not in ("backend", "executor")}
    missing = dict(token)
    del missing["illumination_revision"]
    with pytest.raises(KeyError):
        hooks.turbid_field_token_roundtrip(missing)


def test_same_build_reuses_and_changes_take_the_next_revision(storages, state):
    first = storages.build_field(state, CHANNELS, BUDGET)
    assert storages.build_field(state, CHANNELS, BUDGET) == first
    assert storages.field(first)["owner_bounds"] == [0, 0, 0, 1, 1, 1]
    second = storages.build_field(state, CHANNELS, BUDGET - 1)
    assert (second["field_id"], second["field_revision"]) == (first["field_id"], 2)
    third = storages.build_field(state, {**CHANNELS, "diffuse": "gs"}, BUDGET - 1)
    assert third["field_revision"] == 3
    with pytest.raises(ValueError, match=STALE_FIELD):
        storages.field(first)
    storages.field(third)


@pytest.mark.parametrize("change,message", [
    (lambda t: {**t, "field_revision": 0}, STALE_FIELD),
    (lambda t: {**t, "field_revision": t["field_revision"] + 1}, STALE_FIELD),
    (lambda t: {**t, "field_id": t["field_id"] + 1000}, STALE_FIELD),
    (lambda t: {**t, "state_revision": 2}, STALE_FIELD),
    (lambda t: {**t, "stage": "static_physiology"}, STALE_STATE),   # not part of the field identity
    (lambda t: {**t, "domain_id": 10}, STALE_FIELD),
])
def test_stale_field_tokens(storages, state, change, message):
    token = storages.build_field(state, CHANNELS, BUDGET)
    with pytest.raises(ValueError, match=message):
        storages.field(change(token))


def test_new_state_prunes_the_field(storages, state, crown_state):
    token = storages.build_field(state, CHANNELS, BUDGET)
    storages.build_state(9, crown_state(sunlit_temperature=305.0), stage=3, workflow=2)
    with pytest.raises(ValueError, match=STALE_STATE):
        storages.field(token)
    storages.retain()
    assert storages.field_ids() == []
    with pytest.raises(ValueError, match=STALE_FIELD):
        storages.field(token)


def test_extended_domain_prunes_state_and_field(storages, state, crown):
    token = storages.build_field(state, CHANNELS, BUDGET)
    storages.set_domain(crown["domain"](n=8, sampling_revision=2))
    storages.retain()
    assert storages.field_ids() == [] and storages.state_ids() == []
    with pytest.raises(ValueError, match=STALE_FIELD):
        storages.field(token)


@pytest.mark.parametrize("owners,parts,message", [
    ([[101, 1, 2, 4, 55]], [], "^Turbid field owner has no authoritative scene relation$"),
    ([[101, 1, 2, 3, 56]], [], "^Turbid field owner has no authoritative scene relation$"),
    ([[101, 1, 2, 3, 55]], [], "^Turbid field owner has no authoritative geometry part$"),
])
def test_owner_bounds_need_relations(storages, state, owners, parts, message):
    storages.set_relations(owners, parts)
    with pytest.raises(ValueError, match=message):
        storages.build_field(state, CHANNELS, BUDGET)


def test_layout_and_budget_checks(storages, crown_state, crown):
    storages.set_domain(crown["domain"](bins=(4, 4)))
    state = storages.build_state(9, crown_state())
    with pytest.raises(ValueError, match="^Task 7 TurbidField requires the default 4 x 8 orientation layout$"):
        storages.build_field(state, CHANNELS, BUDGET)
    storages.set_domain(crown["domain"]())
    state = storages.build_state(9, crown_state())
    with pytest.raises(ValueError, match="^Turbid field memory budget must be positive$"):
        storages.build_field(state, CHANNELS, 0)


def test_device_pending_and_device_valued_fields(storages, state):
    pending = storages.field(storages.build_field(state, CHANNELS, BUDGET, pending=True))
    assert (pending["cell_count"], pending["topology_source"], pending["device_topology_pending"]) == (
        0, "vulkan.slang.pending", 1)
    radiation = storages.build_device_radiation(9, 1, np.array([500.0]), np.array([10.0]))
    field = storages.field(storages.build_field(radiation, CHANNELS, BUDGET))
    assert field["topology_source"] == "native.host-topology.device-values"
    assert field["integrated_source"] == 0.0 and field["cell_count"] >= 1


def test_thermal_source_of_an_isothermal_crown_is_black_body(storages, crown_state, black_body):
    state = storages.build_state(9, crown_state(p_sun=0.3, sunlit_temperature=300.0, shaded_temperature=300.0),
                                 stage=2)
    token = storages.thermal_source(state, np.array([8000.0, 10000.0]), np.array([1.0]), BUDGET)
    field = storages.field(token)
    front = np.array(field["front"]).reshape(field["cell_count"], 32, 2)
    assert field["kind"] == THERMAL and field["front"] == field["back"]
    assert front[0, 0] == pytest.approx([black_body(8000.0, 300.0), black_body(10000.0, 300.0)], rel=1e-6)
    assert front[0, 0, 1] == pytest.approx(9.924e-3, rel=1e-4)
    assert np.all(front[:, 1:] == 0.0)  # every leaf is upright: only bin 0 holds leaves


def test_thermal_source_rerun_with_other_inputs_takes_a_new_revision(storages, state, black_body):
    first = storages.thermal_source(state, np.array([10000.0]), np.array([1.0]), BUDGET)
    assert storages.thermal_source(state, np.array([10000.0]), np.array([1.0]), BUDGET) == first
    second = storages.thermal_source(state, np.array([10000.0]), np.array([0.9]), BUDGET)
    assert (second["field_id"], second["field_revision"]) == (first["field_id"], first["field_revision"] + 1)
    with pytest.raises(ValueError, match=STALE_FIELD):
        storages.field(first)
    assert storages.field(second)["front"][0] == pytest.approx(0.9 * black_body(10000.0, 300.0), rel=1e-6)


def test_vulkan_source_build_of_a_host_state_leaves_spectra_to_the_device(storages, state):
    # The Vulkan commit computes them from the state's device copy.
    field = storages.field(storages.thermal_source(state, np.array([10000.0]), np.array([1.0]), BUDGET, pending=True))
    assert field["device_spectral_source_required"] == 1 and field["front"] == []


def test_device_state_leaves_spectra_to_the_device(storages):
    radiation = storages.build_device_radiation(9, 1, np.array([500.0]), np.array([10.0]))
    balance = storages.build_device_energy_balance(9, 2, radiation)
    field = storages.field(storages.thermal_source(balance, np.array([10000.0]), np.array([1.0]), BUDGET))
    assert field["device_spectral_source_required"] == 1 and field["front"] == []


@pytest.fixture
def sif_state(storages, crown_state):
    n = 8
    spectrum = (np.array([450.0, 650.0], np.float32), np.array([10.0, 10.0], np.float32),
                np.ones(2 * n, np.float32), np.zeros(2 * n, np.float32))
    values = crown_state(p_sun=1.0, phi_f=np.full(n, 0.1))
    return storages.build_state(9, values, stage=2, spectrum=spectrum)


def test_sif_source_small_case(storages, sif_state):
    a, b = np.array([[1.0, 2.0]]), np.array([[0.0, 1.0]])
    token = storages.sif_source(sif_state, np.array([740.0]), np.array([450.0, 650.0]), a, b, BUDGET)
    field = storages.field(token)
    assert field["kind"] == SIF
    assert field["front"][0] == pytest.approx(0.3, rel=1e-6)
    assert field["back"][0] == pytest.approx(0.1, rel=1e-6)


@pytest.mark.parametrize("excitation", [[450.0, 660.0], [450.0], [450.0, 650.0, 700.0]])
def test_sif_source_needs_the_state_bands_value_for_value(storages, sif_state, excitation):
    e = len(excitation)
    with pytest.raises(ValueError, match="^Turbid SIF source requires matching resident radiation bands$"):
        storages.sif_source(sif_state, np.array([740.0]), np.array(excitation), np.ones((1, e)), np.ones((1, e)),
                            BUDGET)


def test_observation_field_chooses_by_instance_and_kind(storages, state, black_body):
    assert storages.observation_field(7, THERMAL) is None
    plain = storages.build_field(state, CHANNELS, BUDGET)
    assert storages.observation_field(7, THERMAL) is None  # a plain field is no source
    token = storages.thermal_source(state, np.array([10000.0, 11000.0, 12000.0]), np.array([1.0]), BUDGET)
    assert token["field_id"] == plain["field_id"]
    assert storages.observation_field(7, THERMAL) == token["field_id"]
    assert storages.observation_field(7, SIF) is None
    assert storages.observation_field(8, THERMAL) is None
    for band, lam in enumerate([10000.0, 11000.0, 12000.0]):
        for back in (False, True):
            value = storages.lookup_spectral(7, [0.5, 0.5, 0.5], [0, 0, -1], THERMAL, band, back)
            assert value == pytest.approx(black_body(lam, 300.0), rel=1e-6)
    with pytest.raises(ValueError, match="^Turbid collision has no compatible resident spectral source$"):
        storages.lookup_spectral(7, [0.5, 0.5, 0.5], [0, 0, 1], THERMAL, 3, False)
    with pytest.raises(ValueError, match="^Turbid collision has no compatible resident spectral source$"):
        storages.lookup_spectral(7, [0.5, 0.5, 0.5], [0, 0, 1], SIF, 0, False)
    # A side-on leaf falls into an empty bin everywhere: the nearest populated root bin answers.
    assert storages.lookup_spectral(7, [0.5, 0.5, 0.5], [0, 1, 0], THERMAL, 0, False) == pytest.approx(
        black_body(10000.0, 300.0), rel=1e-6)


def test_render_wide_resolution_reports_stale_fields_only_where_hit(storages, state, crown_state, black_body):
    storages.thermal_source(state, np.array([10000.0]), np.array([1.0]), BUDGET)
    assert storages.render_source(8, [0.5] * 3, [0, 0, 1], THERMAL, 1, False) is None
    assert storages.render_source(7, [0.5] * 3, [0, 0, 1], THERMAL, 1, False) == pytest.approx(
        [black_body(10000.0, 300.0)], rel=1e-6)
    storages.build_state(9, crown_state(sunlit_temperature=310.0), stage=3, workflow=2)
    with pytest.raises(ValueError, match=STALE_STATE):
        storages.render_source(7, [0.5] * 3, [0, 0, 1], THERMAL, 1, False)
    assert storages.render_source(8, [0.5] * 3, [0, 0, 1], THERMAL, 1, False) is None
    storages.remove_domain(9)  # no resident domain carries the part's key: the instance's own settings
    assert storages.render_source(7, [0.5] * 3, [0, 0, 1], THERMAL, 1, False) is None


def test_spectral_lookup_owner_errors(storages, state):
    storages.thermal_source(state, np.array([10000.0]), np.array([1.0]), BUDGET)
    part = {"owner_id": 102, "domain_key": 55, "backend_instance_id": 7,
            "bounds_min": [0, 0, 0], "bounds_max": [1, 1, 1]}
    storages.set_relations([[101, 1, 2, 3, 55]], [part])
    with pytest.raises(ValueError, match="^Turbid spectral collision has no authoritative transport part$"):
        storages.lookup_spectral(7, [0.5] * 3, [0, 0, 1], THERMAL, 0, False)
    storages.set_relations([[101, 1, 2, 3, 55], [102, 1, 5, 6, 55]], [part])
    with pytest.raises(ValueError, match="^Turbid spectral collision owner has no resident field owner$"):
        storages.lookup_spectral(7, [0.5] * 3, [0, 0, 1], THERMAL, 0, False)
