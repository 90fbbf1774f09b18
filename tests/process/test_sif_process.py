import numpy as np
import pytest


def sif_request(n=4, bands=3, **overrides):
    top = np.arange(n * bands, dtype=np.float64).reshape(n, bands)
    request = dict(absorbed_top=top, absorbed_bottom=top + 100.0, material_ids=np.array([0, 1, -1, 1][:n]),
                   material_phi_f=np.array([0.2, 0.7]), selected_band_indices=np.array([0, 2]))
    request.update(overrides)
    return request


def test_yields_and_gathered_bands(cpu, hooks):
    result = cpu.finalize_sif_process(sif_request())
    payload = result["payload"]
    assert list(payload) == ["phi_f", "absorbed_top", "absorbed_bottom"]
    assert payload["phi_f"].tolist() == pytest.approx([0.2, 0.7, 0.0, 0.7])
    top = np.arange(12, dtype=np.float32).reshape(4, 3)
    assert payload["absorbed_top"].shape == (4, 2) and payload["absorbed_top"].dtype == np.float32
    assert np.array_equal(payload["absorbed_top"], top[:, [0, 2]])
    assert np.array_equal(payload["absorbed_bottom"], top[:, [0, 2]] + 100.0)
    assert result["_execution"] == {"backend": "embree", "workflow": "sif_process_finalization",
                                    "executor": "embree.cpu.sif_process_finalization", "native": True}


@pytest.mark.parametrize("override", [None, "missing"])
def test_absent_override_uses_the_material_yield(cpu, hooks, override):
    request = sif_request(selected_band_indices=[1])
    if override is None:
        request["element_phi_f"] = None
    payload = cpu.finalize_sif_process(request)["payload"]
    assert payload["phi_f"].tolist() == pytest.approx([0.2, 0.7, 0.0, 0.7])
    assert payload["absorbed_top"].ravel().tolist() == [1.0, 4.0, 7.0, 10.0]


def test_element_override_replaces_every_yield(cpu, hooks):
    payload = cpu.finalize_sif_process(sif_request(element_phi_f=[0.1, 0.0, 1.0, 0.33]))["payload"]
    assert payload["phi_f"].tolist() == pytest.approx([0.1, 0.0, 1.0, 0.33])


BASE = sif_request()

REFUSALS = [
    ("bottom shape", {**BASE, "absorbed_bottom": np.zeros((4, 4))},
     "absorbed_top and absorbed_bottom must have matching shape [element, band]"),
    ("top rank one", {**BASE, "absorbed_top": np.zeros(12)},
     "absorbed_top and absorbed_bottom must have matching shape [element, band]"),
    ("ids length", {**BASE, "material_ids": [0, 0, 0, 0, 0]},
     "material_ids must have shape [element]: (4,), one per row of absorbed_top, not (5,)"),
    ("absorbed [band, element]",
     {**BASE, "absorbed_top": BASE["absorbed_top"].T, "absorbed_bottom": BASE["absorbed_bottom"].T},
     "absorbed_top and absorbed_bottom must have matching shape [element, band]: absorbed_top must have shape "
     "(4, band), one row per element of material_ids, not (3, 4)"),
    ("table rank", {**BASE, "material_phi_f": [[0.1]]}, "material_phi_f and selected_band_indices must be rank one"),
    ("selection rank", {**BASE, "selected_band_indices": [[0]]},
     "material_phi_f and selected_band_indices must be rank one"),
    ("override rank", {**BASE, "element_phi_f": np.zeros((4, 1))}, "element_phi_f must have shape [element]"),
    ("no elements", {**BASE, "absorbed_top": np.zeros((0, 3)), "absorbed_bottom": np.zeros((0, 3)),
                     "material_ids": np.zeros(0)}, "SIF n_elements must be positive"),
    ("no bands", {**BASE, "absorbed_top": np.zeros((4, 0)), "absorbed_bottom": np.zeros((4, 0))},
     "SIF n_bands must be positive"),
    ("empty selection", {**BASE, "selected_band_indices": np.zeros(0)},
     "SIF selected-band count must be in [1, n_bands]"),
    ("selection too long", {**BASE, "selected_band_indices": [0, 1, 2, 3]},
     "SIF selected-band count must be in [1, n_bands]"),
    ("no materials", {**BASE, "material_phi_f": np.zeros(0)}, "SIF n_materials must be positive"),
    ("bottom finite", {**BASE, "absorbed_bottom": np.where(np.eye(4, 3) > 0, np.nan, -1.0)},
     "absorbed_bottom contains a non-finite value"),
    ("empty override", {**BASE, "element_phi_f": np.zeros(0)}, "element_phi_f buffer length mismatch"),
    ("override finite", {**BASE, "element_phi_f": [0.1, np.inf, 0.1, 0.1]}, "element_phi_f contains a non-finite value"),
    ("negative top", {**BASE, "absorbed_top": -np.ones((4, 3))}, "SIF absorbed spectra cannot be negative"),
    ("negative bottom", {**BASE, "absorbed_bottom": np.full((4, 3), -0.5)}, "SIF absorbed spectra cannot be negative"),
    ("unused material yield", {**BASE, "material_phi_f": [0.2, 0.7, 1.2]}, "material_phi_f must be in [0, 1]"),
    ("material id -2", {**BASE, "material_ids": [0, -2, 0, 0]}, "material_ids is out of range"),
    ("material id m", {**BASE, "material_ids": [0, 2, 0, 0]}, "material_ids is out of range"),
    ("override above one", {**BASE, "element_phi_f": [0.1, 1.1, 0.1, 0.1]}, "element_phi_f must be in [0, 1]"),
    ("decreasing", {**BASE, "selected_band_indices": [2, 0]},
     "selected_band_indices must be strictly increasing and in range"),
    ("repeated", {**BASE, "selected_band_indices": [1, 1]},
     "selected_band_indices must be strictly increasing and in range"),
    ("past the end", {**BASE, "selected_band_indices": [0, 3]},
     "selected_band_indices must be strictly increasing and in range"),
    ("negative", {**BASE, "selected_band_indices": [-1]},
     "selected_band_indices must be strictly increasing and in range"),
]


@pytest.mark.parametrize("name,request_dict,message", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refused_requests(leaf_backend, hooks, name, request_dict, message):
    with pytest.raises(ValueError) as raised:
        leaf_backend.finalize_sif_process(request_dict)
    assert str(raised.value) == message


def test_missing_required_key(cpu, hooks):
    request = dict(BASE)
    del request["selected_band_indices"]
    with pytest.raises(KeyError):
        cpu.finalize_sif_process(request)
