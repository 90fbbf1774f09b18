import pathlib
import sys
import textwrap

import numpy as np
import pytest

import child_limits

STALE_FIELD = r"^Stale TurbidField token belongs to another scene/domain/state\. No fallback was performed\.$"
STALE_STATE = r"^Stale TurbidState token belongs to another scene/domain or revision\. No fallback was performed\.$"
CHANNELS = {"source": "temperature", "direct": "apar", "diffuse": "apar"}
N, BUDGET = 64, 1 << 22
NONE = 2**64 - 1
HERE = pathlib.Path(__file__).parent



@pytest.fixture
def crown(scene, cube_crown):
    return cube_crown(scene)


@pytest.fixture
def state_values(make_branch):
    def make(temperature=300.0, p_sun=0.5, **columns):
        return {"p_sun": np.full(N, p_sun),
                "sunlit": make_branch(N, temperature=np.full(N, temperature), apar=np.full(N, 80.0), **columns),
                "shaded": make_branch(N, temperature=np.full(N, temperature), apar=np.full(N, 20.0), **columns)}
    return make


@pytest.fixture
def state(vora, scene, crown, state_values):
    return vora._build_turbid_state_embree(scene, crown, state_values())


def test_build_twice_commits_once_more_without_a_new_generation(vora, scene, state):
    first = vora._build_turbid_field_embree(scene, state, CHANNELS, BUDGET)
    assert vora._build_turbid_field_embree(scene, state, CHANNELS, BUDGET) == first
    assert (first["workflow"], first["executor"], first["orientation_theta_bins"]) == (
        "turbid_field_assembly", "embree.cpp.turbid_field", 4)
    residency = vora._debug_turbid_field_residency_embree(scene)
    assert residency["fields"] == [{"field_id": first["field_id"], "domain_id": first["domain_id"],
                                    "field_revision": 1, "buffer_generation_id": 1}]
    assert (residency["generation_count"], residency["commit_count"], residency["device_lookup_count"]) == (1, 2, 0)


def test_debug_view_of_a_plain_field(vora, scene, state):
    token = vora._build_turbid_field_embree(scene, state, CHANNELS, BUDGET)
    d = vora._debug_turbid_field_embree(scene, token)
    offsets = d["owner_cell_offsets"]
    assert offsets[0] == 0 and offsets[-1] == d["cell_count"] > 1
    assert d["morton_code"][0] == 0
    depth1 = d["depth"] == 1
    assert np.all(d["morton_code"][depth1] & 0xFFFFFFFF == 1)
    assert d["sample_count"][0] == N and d["max_leaf_samples"] <= 16
    assert d["resident_bytes"] == d["minimum_resident_bytes"] == 1576 * d["cell_count"] + 56 + 8
    # An isothermal crown: the root's mean temperature is the leaves' temperature.
    assert d["integrated_source"] == pytest.approx(
        300.0 * vora._debug_turbid_domain_samples_embree(scene, token["domain_id"])["weight"].sum(), rel=1e-6)
    assert (d["spectral_band_count"], d["spectral_source_resident"], d["topology_source"]) == (0, False, "native.host")
    assert d["spectral_source_front"].size == 0 and d["buffer_generation_id"] == 1


def test_field_packaging_failure_keeps_the_previous_field(vora, scene, state):
    token = vora._build_turbid_field_embree(scene, state, CHANNELS, BUDGET)
    vora._set_turbid_commit_failure_embree(scene, "field_packaging")
    with pytest.raises(RuntimeError, match="^Injected Embree Turbid commit failure: field_packaging$"):
        vora._build_turbid_field_embree(scene, state, CHANNELS, BUDGET - 1)
    vora._debug_turbid_field_embree(scene, token)
    assert vora._build_turbid_field_embree(scene, state, CHANNELS, BUDGET - 1)["field_revision"] == 2


@pytest.mark.parametrize("stage", ["field_table_stage", "field_table_replace", "field_removal"])
def test_field_commit_failures_leave_the_table_and_counters(vora, scene, state, stage):
    vora._build_turbid_field_embree(scene, state, CHANNELS, BUDGET)
    before = vora._debug_turbid_field_residency_embree(scene)
    vora._set_turbid_commit_failure_embree(scene, stage)
    with pytest.raises(RuntimeError, match="^Injected Embree Turbid commit failure: " + stage + "$"):
        vora._build_turbid_field_embree(scene, state, CHANNELS, BUDGET - 8)
    assert vora._debug_turbid_field_residency_embree(scene) == before


def lookup(vora, scene, token, positions, normals, kind="source", **selector):
    return vora._lookup_turbid_field_embree(scene, token, np.asarray(positions, np.float32).reshape(-1, 3),
                                            np.asarray(normals, np.float32).reshape(-1, 3), kind, **selector)


def test_lookup_answers_the_channel_means(vora, scene, state):
    token = vora._build_turbid_field_embree(scene, state, CHANNELS, BUDGET)
    points = [[0.5, 0.5, 0.5], [0.2, 0.7, 0.9]]
    leaf = vora._debug_turbid_domain_samples_embree(scene, token["domain_id"])["normal"][3]
    out = lookup(vora, scene, token, points, [leaf, -leaf])
    assert out["field_token"] is token
    assert out["values"].tolist() == pytest.approx([300.0, 300.0])
    assert out["values"].dtype == np.float32 and out["matched_depth"].dtype == np.uint32
    assert np.all(out["fallback_depth"] <= out["matched_depth"])
    direct = lookup(vora, scene, token, points, [leaf, leaf], "direct")["values"]
    assert direct.tolist() == pytest.approx([50.0, 50.0])
    empty = lookup(vora, scene, token, np.zeros((0, 3)), np.zeros((0, 3)))
    assert empty["values"].size == 0
    with pytest.raises(ValueError, match="^unknown Turbid field source kind: Source$"):
        lookup(vora, scene, token, np.zeros((0, 3)), np.zeros((0, 3)), "Source")


@pytest.mark.parametrize("positions,normals,selector,message", [
    (np.zeros((2, 3)), np.zeros((1, 3)), {}, r"^Turbid field lookup positions/normals must be matching \[N,3\] arrays$"),
    ([[0.5, np.nan, 0.5]], [[0, 0, 1]], {}, "^Turbid field lookup position/normal must be finite$"),
    ([[0.5, 0.5, 0.5]], [[0, 0, 0]], {}, "^Turbid field lookup normal must be non-zero$"),
    ([[1.5, 0.5, 0.5]], [[0, 0, 1]], {}, "^Turbid field lookup is outside every field owner$"),
    ([[0.5, 0.5, 0.5]], [[0, 0, 1]], {"owner_ids": [100]},
     "^Turbid field lookup selector requires owner, medium, and resolved alias arrays$"),
    ([[0.5, 0.5, 0.5]], [[0, 0, 1]], {"owner_ids": [100, 1], "medium_ids": [3], "resolved_alias_medium_ids": [NONE]},
     "^Turbid field lookup selector arrays must match query count$"),
    ([[0.5, 0.5, 0.5]], [[0, 0, 1]], {"owner_ids": [0], "medium_ids": [3], "resolved_alias_medium_ids": [NONE]},
     "^Turbid field owner selection requires stable owner and medium IDs$"),
    ([[0.5, 0.5, 0.5]], [[0, 0, 1]], {"owner_ids": [100], "medium_ids": [3], "resolved_alias_medium_ids": [3]},
     "^Turbid field owner selection requires stable owner and medium IDs$"),
    ([[0.5, 0.5, 0.5]], [[0, 0, 1]], {"owner_ids": [101], "medium_ids": [3], "resolved_alias_medium_ids": [NONE]},
     "^Turbid field owner selector does not belong to this domain$"),
    ([[0.5, 0.5, 0.5]], [[0, 0, 1]], {"owner_ids": [100], "medium_ids": [3], "resolved_alias_medium_ids": [9]},
     "^Turbid field resolved alias does not belong to its owner$"),
    ([[1.5, 0.5, 0.5]], [[0, 0, 1]], {"owner_ids": [100], "medium_ids": [3], "resolved_alias_medium_ids": [NONE]},
     "^Turbid field lookup lies outside the selected authoritative part union$"),
])
def test_lookup_rejects(vora, scene, state, positions, normals, selector, message):
    token = vora._build_turbid_field_embree(scene, state, CHANNELS, BUDGET)
    with pytest.raises(ValueError, match=message):
        lookup(vora, scene, token, positions, normals, **selector)


def test_lookup_with_a_selector(vora, scene, state):
    token = vora._build_turbid_field_embree(scene, state, CHANNELS, BUDGET)
    out = lookup(vora, scene, token, [[1.0, 1.0, 1.0]], [[0, 1, 0]], owner_ids=[100], medium_ids=[3],
                 resolved_alias_medium_ids=np.array([NONE], np.uint64))
    assert out["values"].tolist() == pytest.approx([300.0])


def test_new_state_commit_prunes_the_field(vora, scene, crown, state, state_values):
    token = vora._build_turbid_field_embree(scene, state, CHANNELS, BUDGET)
    vora._build_turbid_state_embree(scene, crown, state_values(temperature=301.0))
    assert vora._debug_turbid_field_residency_embree(scene)["fields"] == []
    with pytest.raises(ValueError, match=STALE_FIELD):
        vora._debug_turbid_field_embree(scene, token)
    with pytest.raises(ValueError, match=STALE_FIELD):
        lookup(vora, scene, token, [[0.5] * 3], [[0, 0, 1]])


def test_domain_rebuild_prunes_states_and_fields(vora, scene, cube_crown, crown, state):
    token = vora._build_turbid_field_embree(scene, state, CHANNELS, BUDGET)
    cube_crown(scene, budget=128)  # an extension: a new sampling revision
    with pytest.raises(ValueError, match=STALE_FIELD):
        vora._debug_turbid_field_embree(scene, token)
    with pytest.raises(ValueError, match=STALE_STATE):
        vora._build_turbid_field_embree(scene, state, CHANNELS, BUDGET)


@pytest.fixture
def balance(hooks, scene, crown, state_values):
    """An energy-balance state committed the way a process execution commits it."""
    return hooks.commit_turbid_state_embree(scene, crown, state_values(temperature=300.0, p_sun=0.25), 3, 1)


def test_thermal_source_of_an_isothermal_crown(vora, scene, balance, black_body):
    wavelengths = np.array([8000.0, 10000.0], np.float32)
    out = vora._build_turbid_thermal_source_embree(scene, balance, wavelengths, np.array([1.0]), BUDGET)
    assert out["workflow"] == "turbid_thermal_source" and out["state_token"] is balance
    assert out["wavelengths"].tolist() == [8000.0, 10000.0] and out["emissivity"].tolist() == [1.0]
    d = vora._debug_turbid_field_embree(scene, out)
    front = d["spectral_source_front"].reshape(d["cell_count"], 32, 2)
    populated = front[..., 0] > 0
    assert d["spectral_band_count"] == 2 and d["spectral_source_resident"]
    assert np.allclose(front[populated], [black_body(8000.0, 300.0), black_body(10000.0, 300.0)], rtol=1e-6)
    assert np.array_equal(d["spectral_source_back"], d["spectral_source_front"])


@pytest.mark.parametrize("wavelengths,emissivity,message", [
    ([10000.0, 11000.0, 12000.0], [0.98, 0.97], "^thermal emissivity must be scalar or match wavelength count$"),
    ([10000.0], [1.01], "^thermal emissivity contains a value outside its domain$"),
    ([700.0, 700.0], [1.0], "^thermal wavelengths must be strictly increasing$"),
    ([[10000.0]], [1.0], "^thermal wavelengths must be a non-empty one-dimensional array$"),
])
def test_thermal_source_input_checks(vora, scene, balance, wavelengths, emissivity, message):
    with pytest.raises(ValueError, match=message):
        vora._build_turbid_thermal_source_embree(scene, balance, np.array(wavelengths), np.array(emissivity), BUDGET)


def test_source_stage_checks(vora, scene, state, balance):
    with pytest.raises(ValueError, match="^Turbid thermal source requires a temperature-bearing static physiology"):
        vora._build_turbid_thermal_source_embree(scene, state, [10000.0], [1.0], BUDGET)
    with pytest.raises(ValueError, match="^Turbid SIF source requires a static physiology state token$"):
        vora._build_turbid_sif_source_embree(scene, balance, [740.0], [500.0], [[1.0]], [[1.0]], BUDGET)


def test_sif_source_checks_and_packaging_fault(vora, scene, hooks, crown, state_values):
    token = hooks.commit_turbid_state_embree(scene, crown, state_values(phi_f=np.full(N, 0.02)), 2, 1)
    with pytest.raises(ValueError, match=r"^SIF matrices must have shape \[emission, excitation\]$"):
        vora._build_turbid_sif_source_embree(scene, token, [740.0], [500.0, 600.0], [[1.0], [1.0]], [[1.0, 1.0]],
                                             BUDGET)
    with pytest.raises(ValueError, match="^SIF matrices must be finite and non-negative$"):
        vora._build_turbid_sif_source_embree(scene, token, [740.0], [500.0], [[np.nan]], [[1.0]], BUDGET)
    # A state without radiation bands has nothing to excite.
    with pytest.raises(ValueError, match="^Turbid SIF source requires matching resident radiation bands$"):
        vora._build_turbid_sif_source_embree(scene, token, [740.0], [500.0], [[-0.0]], [[1.0]], BUDGET)
    vora._set_turbid_commit_failure_embree(scene, "thermal_source_packaging")
    with pytest.raises(RuntimeError, match="^Injected Embree Turbid commit failure: thermal_source_packaging$"):
        vora._build_turbid_thermal_source_embree(scene, token, [10000.0], [1.0], BUDGET)
    assert vora._debug_turbid_field_residency_embree(scene)["fields"] == []


@pytest.fixture
def static_state(hooks, scene, crown, state_values):
    """A static-physiology state whose leaves absorbed direct light in the bands 450 and 650 nm."""
    spectrum = (np.array([450.0, 650.0], np.float32), np.array([10.0, 10.0], np.float32),
                np.ones(2 * N, np.float32), np.zeros(2 * N, np.float32))
    return hooks.commit_turbid_state_embree(scene, crown, state_values(p_sun=1.0, phi_f=np.full(N, 0.1)), 2, 1,
                                            spectrum)


def test_sif_source_of_a_uniform_crown(vora, scene, static_state):
    out = vora._build_turbid_sif_source_embree(scene, static_state, [740.0], [450.0, 650.0], [[1.0, 2.0]],
                                               [[0.0, 1.0]], BUDGET)
    assert out["workflow"] == "turbid_sif_source" and out["state_token"] is static_state
    assert out["excitation_wavelengths"].tolist() == [450.0, 650.0] and "first" not in out
    d = vora._debug_turbid_field_embree(scene, out)
    front, back = d["spectral_source_front"], d["spectral_source_back"]
    populated = front > 0
    assert np.allclose(front[populated], 0.3, rtol=1e-6) and np.allclose(back[populated], 0.1, rtol=1e-6)
    # The same inputs again keep the token; other matrices take the next revision.
    same = vora._build_turbid_sif_source_embree(scene, static_state, [740.0], [450.0, 650.0], [[1.0, 2.0]],
                                                [[0.0, 1.0]], BUDGET)
    assert (same["field_id"], same["field_revision"]) == (out["field_id"], out["field_revision"])
    other = vora._build_turbid_sif_source_embree(scene, static_state, [740.0], [450.0, 650.0], [[2.0, 2.0]],
                                                 [[0.0, 1.0]], BUDGET)
    assert other["field_revision"] == out["field_revision"] + 1
    with pytest.raises(ValueError, match=STALE_FIELD):
        vora._debug_turbid_field_embree(scene, out)


def test_sif_excitation_must_be_the_absorbed_bands(vora, scene, static_state):
    with pytest.raises(ValueError, match="^Turbid SIF source requires matching resident radiation bands$"):
        vora._build_turbid_sif_source_embree(scene, static_state, [740.0], [450.0, 660.0], [[1.0, 2.0]],
                                             [[0.0, 1.0]], BUDGET)


def thermal_source(vora, scene, token, bands, budget):
    wavelengths = np.linspace(8000.0, 12000.0, bands, dtype=np.float32)
    return vora._build_turbid_thermal_source_embree(scene, token, wavelengths, np.array([1.0]), budget)


def sif_source(vora, scene, token, bands, budget):
    emission = np.linspace(680.0, 780.0, bands, dtype=np.float32)
    matrix = np.ones((bands, 2), np.float32)
    return vora._build_turbid_sif_source_embree(scene, token, emission, [450.0, 650.0], matrix, matrix, budget)


ROOT_BYTES = 1576 + 56 + 8  # one owner's root cell, owner record and closing offset
BAND_BYTES = 32 * 2 * 4  # per cell and band: a front and a back float in each orientation bin
BANDS = 1000


@pytest.mark.parametrize("build,state", [(thermal_source, "balance"), (sif_source, "static_state")],
                         ids=["thermal", "sif"])
@pytest.mark.parametrize("budget,message", [
    (lambda cells, resident: resident + cells * BANDS * BAND_BYTES, None),
    (lambda cells, resident: resident + cells * BANDS * BAND_BYTES - 1,
     "^Turbid field memory budget cannot hold the source spectra$"),
    (lambda cells, resident: ROOT_BYTES + BANDS * BAND_BYTES,
     "^Turbid field memory budget cannot hold the source spectra$"),
    (lambda cells, resident: ROOT_BYTES + BANDS * BAND_BYTES - 1,
     "^Turbid field memory budget cannot hold mandatory roots$"),
], ids=["every cell fits", "one byte short", "only the roots fit", "the roots do not fit"])
def test_host_source_spectra_count_against_the_field_budget(vora, scene, request, build, state, budget, message):
    token = request.getfixturevalue(state)
    plain = vora._debug_turbid_field_embree(scene, vora._build_turbid_field_embree(scene, token, CHANNELS, BUDGET))
    limit = budget(plain["cell_count"], plain["resident_bytes"])
    if message is None:
        d = vora._debug_turbid_field_embree(scene, build(vora, scene, token, BANDS, limit))
        assert d["spectral_source_front"].size == plain["cell_count"] * 32 * BANDS
        return
    before = vora._debug_turbid_field_residency_embree(scene)
    with pytest.raises(ValueError, match=message):
        build(vora, scene, token, BANDS, limit)
    assert vora._debug_turbid_field_residency_embree(scene) == before


def test_a_million_bands_on_a_small_budget_are_refused_before_any_spectrum_is_allocated():
    # The child may grow by less than one host spectrum of a million bands (256 MB per cell).
    code = textwrap.dedent(f"""
        import resource, sys
        import numpy as np
        sys.path[:0] = [{str(HERE)!r}, {str(HERE.parent)!r}]
        import _vora_testing, sequence_probe, vora_gpu
        from turbid_residency_requests import state_dict
        scene, state, ids = sequence_probe.crown_state()
        values = state_dict(len(ids), np.full(len(ids), 300.0))
        balance = _vora_testing.commit_turbid_state_embree(scene, state["domain_id"], values, 3, 1)
        wavelengths = np.linspace(5000.0, 15000.0, 10**6, dtype=np.float32)
        size = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), size + (1 << 30)))
        try:
            vora_gpu._build_turbid_thermal_source_embree(scene, balance, wavelengths, np.float32([1.0]), 1 << 22)
        except Exception as error:
            print(type(error).__name__, error)
    """)
    done = child_limits.run([sys.executable, "-c", code], capture_output=True, text=True, limit=60)
    assert done.stdout.strip() == "ValueError Turbid field memory budget cannot hold mandatory roots", done.stderr
