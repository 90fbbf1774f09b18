import numpy as np
import pytest

STALE = "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed."


def token_dict(**changes):
    token = {"state_id": 7, "domain_id": 3, "stage": "radiation", "workflow_revision": 2, "domain_revision": 4,
             "geometry_revision": 5, "transport_revision": 6, "property_revision": 8,
             "illumination_revision": 9, "microclimate_revision": 10, "sampling_revision": 11,
             "state_revision": 12}
    token.update(changes)
    return token


def test_token_dict_round_trip_keeps_members_and_key_order(hooks):
    out = hooks.turbid_state_token_roundtrip(token_dict(), "vulkan", "vulkan.slang.turbid_state")
    assert list(out) == ["state_id", "domain_id", "stage", "workflow_revision", "domain_revision",
                         "geometry_revision", "transport_revision", "property_revision", "illumination_revision",
                         "microclimate_revision", "sampling_revision", "state_revision", "backend", "workflow",
                         "executor", "native"]
    assert {k: out[k] for k in token_dict()} == token_dict()
    assert (out["backend"], out["workflow"], out["executor"], out["native"]) == (
        "vulkan", "turbid_state_residency", "vulkan.slang.turbid_state", True)
    # The identity entries of a produced dict are ignored on the way back.
    assert hooks.turbid_state_token_roundtrip(out, "embree", "e") == {**out, "backend": "embree", "executor": "e"}


@pytest.mark.parametrize("changes,error,message", [
    ({"stage": "Radiation"}, ValueError, "^reserved Turbid workflow stage$"),
    ({"stage": 1}, ValueError, "^reserved Turbid workflow stage$"),
    ({"state_revision": 0}, ValueError, "^state revision must be non-zero$"),
    ({"microclimate_revision": 0, "sampling_revision": 0}, ValueError, "^microclimate revision must be non-zero$"),
    ({"state_id": 0, "domain_id": 0}, ValueError, "^state token id must be non-zero$"),
    ({"domain_id": 0}, ValueError, "^state token domain id must be non-zero$"),
    ({"domain_id": 3.0}, RuntimeError, None),
    ({"domain_id": -1}, RuntimeError, None),
])
def test_token_dict_rejects(hooks, changes, error, message):
    with pytest.raises(error, match=message):
        hooks.turbid_state_token_roundtrip(token_dict(**changes), "embree", "e")


def test_token_dict_missing_key_is_key_error(hooks):
    token = token_dict()
    del token["sampling_revision"]
    with pytest.raises(KeyError):
        hooks.turbid_state_token_roundtrip(token, "embree", "e")


def test_reserved_stage_checked_before_revisions_and_in_dict_output(hooks):
    # members: state, domain, workflow, domain, transport, state rev, geometry, property, illumination,
    # microclimate, sampling, stage
    with pytest.raises(ValueError, match="^reserved Turbid workflow stage$"):
        hooks.turbid_state_token_validate([1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 4])
    hooks.turbid_state_token_validate([1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2**64 - 1, 3])
    with pytest.raises(ValueError, match="^reserved Turbid workflow stage$"):
        hooks.turbid_state_token_with_stage(token_dict(), 4)


def test_field_names_and_stale_message(hooks, state_fields):
    assert [hooks.turbid_state_field_name(i) for i in range(14)] == state_fields
    with pytest.raises(ValueError, match="^unknown Turbid state field$"):
        hooks.turbid_state_field_name(14)
    with pytest.raises(ValueError, match="^" + STALE.replace(".", r"\.") + "$"):
        hooks.turbid_stale_state_token()
    with pytest.raises(ValueError, match="^domain revision mismatch$"):
        hooks.turbid_check_match(1, 2, "domain revision")
    hooks.turbid_check_match(5, 5, "domain revision")


@pytest.mark.parametrize("columns,converged,message", [
    # Flags are counted before any column, even a short one.
    ({"ci": [1.0]}, [1], "^Turbid convergence count mismatch$"),
    ({"ci": [1.0, np.nan]}, [1, 1], "^non-finite Turbid state field: ci$"),
    ({"absorbed_sw_top": [], "gs": [1.0]}, [1, 1], "^Turbid state field count mismatch: absorbed_sw_top$"),
    ({}, [0, 2], "^Turbid convergence flag must be zero or one$"),
    ({"apar": [1.0, np.inf], "gs": [np.nan, 0.0]}, [1, 1], "^non-finite Turbid state field: apar$"),
])
def test_branch_validation(hooks, state_fields, columns, converged, message):
    full = {name: [0.0, 0.0] for name in state_fields}
    full.update(columns)
    with pytest.raises(ValueError, match=message):
        hooks.turbid_state_branch_validate(full, converged, 2)


def test_valid_branch_passes(hooks, state_fields):
    hooks.turbid_state_branch_validate({name: [1.0, -2.0] for name in state_fields}, [0, 1], 2)


@pytest.mark.parametrize("wl,bw,direct,diffuse,n,bands_only,message", [
    ([500, 500], [10, 10], [], [], 0, True, "^Turbid radiation bands must be finite, increasing, and positive$"),
    ([], [10], [], [], 0, True, "^partial resident Turbid radiation spectrum$"),
    ([], [], [1.0], [], 1, False, "^partial resident Turbid radiation spectrum$"),
    ([500, 600], [10], [], [], 0, True, r"^Turbid radiation wavelength/band-width count mismatch$"),
    ([500, 600], [10, 0], [], [], 0, True, "^Turbid radiation bands must be finite, increasing, and positive$"),
    ([400, 500, 600], [1, 1, 1], [0.0] * 3, [0.0] * 3, 0, False, "^Turbid radiation spectral sample count mismatch$"),
    ([400, 500, 600], [1, 1, 1], [0.0] * 6, [0.0] * 5, 2, False, "^Turbid radiation spectral sample count mismatch$"),
    ([400, 500, 600], [1, 1, 1], [0.0] * 5 + [-1.0], [0.0] * 6, 2, False,
     "^Turbid radiation branch flux must be finite and non-negative$"),
    ([400, 500, 600], [1, 1, 1], [0.0] * 6, [np.nan] * 6, 2, False,
     "^Turbid radiation branch flux must be finite and non-negative$"),
])
def test_spectrum_validation_rejects(hooks, wl, bw, direct, diffuse, n, bands_only, message):
    args = [np.asarray(a, np.float32) for a in (wl, bw, direct, diffuse)]
    with pytest.raises(ValueError, match=message):
        hooks.turbid_radiation_spectrum_validate(*args, n, bands_only)


@pytest.mark.parametrize("wl,direct,n,bands_only", [
    ([], [], 0, False),
    ([400, 500, 600], [], 0, False),
    ([400, 500, 600], [0.5] * 6, 2, False),
    ([400, 500, 600], [], 7, True),  # bands without matrices: a device-resident radiation state
])
def test_spectrum_validation_accepts(hooks, wl, direct, n, bands_only):
    bw = [1.0] * len(wl)
    args = [np.asarray(a, np.float32) for a in (wl, bw, direct, direct)]
    hooks.turbid_radiation_spectrum_validate(*args, n, bands_only)


@pytest.fixture
def state(make_branch):
    n = 3
    return {"p_sun": np.linspace(0, 1, n), "sunlit": make_branch(n), "shaded": make_branch(n)}


@pytest.mark.parametrize("edit,message", [
    (lambda s: s.pop("shaded") and s.update(sunlit=5), "^Turbid state requires p_sun, sunlit, and shaded SoA values$"),
    (lambda s: s["sunlit"].pop("gs"), "^sunlit Turbid state is missing gs$"),
    (lambda s: s["sunlit"].pop("converged"), "^sunlit Turbid state is missing converged$"),
    (lambda s: s.update(p_sun=np.zeros(2)), "^p_sun must be a one-dimensional sample array$"),
    (lambda s: s.update(p_sun=np.zeros((3, 1))), "^p_sun must be a one-dimensional sample array$"),
    (lambda s: s.update(p_sun="abc"), "^p_sun must be a one-dimensional sample array$"),
    (lambda s: s["sunlit"].update(temperature=np.zeros(4)),
     r"^sunlit\.temperature must be a one-dimensional sample array$"),
    (lambda s: s["shaded"].update(converged=[1, 1, 1, 1]), r"^shaded\.converged must be a sample array$"),
])
def test_state_dict_parse_rejects(hooks, state, edit, message):
    edit(state)
    with pytest.raises(ValueError, match=message):
        hooks.parse_turbid_state_soa(state, 3)


def test_state_dict_parse_casts_and_fixes_stage(hooks, state, state_fields):
    state["p_sun"] = np.array([0, 1, 1], np.int64)
    state["sunlit"]["converged"] = [True, False, True]
    state["sunlit"]["ci"] = [1, 2, 3]
    state["shaded"] = list(state["shaded"].items())  # a non-dict passes through dict()
    p_sun, sunlit, sunlit_flags, _, shaded_flags, stage, workflow = hooks.parse_turbid_state_soa(state, 3)
    assert p_sun == [0.0, 1.0, 1.0]
    assert sunlit[state_fields.index("ci")] == [1.0, 2.0, 3.0]
    assert sunlit_flags == [1, 0, 1] and shaded_flags == [1, 1, 1]
    assert (stage, workflow) == (0, 1)


@pytest.mark.parametrize("names,expected,message", [
    (["apar", "an"], [3, 7], None),
    ([], [], None),
    (("temperature",), [6], None),
    (["apar", "An"], None, "^unknown Turbid state field: An$"),
    (["apar", "apar"], None, "^duplicate Turbid aggregation field$"),
])
def test_field_list_parse(hooks, names, expected, message):
    if message is None:
        assert hooks.parse_turbid_state_field_list(names) == expected
    else:
        with pytest.raises(ValueError, match=message):
            hooks.parse_turbid_state_field_list(names)
