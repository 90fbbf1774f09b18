import numpy as np
import pytest

STATE_FIELDS = ["absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar", "absorbed_lw_top",
                "absorbed_lw_bottom", "temperature", "an", "gs", "ci", "phi_f", "sensible_heat", "latent_heat",
                "emitted_longwave"]


@pytest.fixture(scope="session")
def state_fields():
    return STATE_FIELDS


@pytest.fixture(scope="session")
def make_branch():
    """A branch dict of n samples: zeros except the given columns, every flag converged."""
    def make(n, **columns):
        values = {name: np.zeros(n, np.float32) for name in STATE_FIELDS}
        values.update({k: np.asarray(v, np.float32) for k, v in columns.items()})
        values["converged"] = np.ones(n, np.uint8)
        return values
    return make


CROWN_KEY = 55
CROWN_COMPONENT = [1, 2, 3, 11, 12, 13, 14]  # instance, component, medium, four property ids


def crown_domain(domain_id=9, n=8, revisions=(1, 1, 1, 1, 1, 1), sampling_revision=1, bins=(4, 8), cap=4,
                 positions=None, normals=None, weights=None, sample_ids=None):
    """One owner's leaf samples inside the unit cube, as a resident domain."""
    rng = np.random.default_rng(domain_id + 100 * sampling_revision)
    positions = rng.uniform(0.05, 0.95, (n, 3)) if positions is None else np.asarray(positions)
    normals = np.tile([0.0, 0.0, 1.0], (n, 1)) if normals is None else np.asarray(normals)
    return {"domain_id": domain_id, "domain_key": CROWN_KEY, "revisions": list(revisions),
            "sampling": [revisions[0], revisions[1], sampling_revision], "bins": list(bins), "cap": cap,
            "positions": positions, "normals": normals,
            "weights": np.full(n, 0.5) if weights is None else weights,
            "sample_ids": (7 << 32) + np.arange(n, dtype=np.uint64) if sample_ids is None else sample_ids,
            "property_ids": np.tile(CROWN_COMPONENT[3:], (n, 1)), "components": [CROWN_COMPONENT],
            "offsets": [0, n]}


@pytest.fixture
def storages(hooks):
    """State and field storages over one resident crown whose part is backend instance 7."""
    s = hooks.TurbidStorages()
    s.set_domain(crown_domain())
    s.set_relations([[101, 1, 2, 3, CROWN_KEY]],
                    [{"owner_id": 101, "domain_key": CROWN_KEY, "backend_instance_id": 7,
                      "bounds_min": [0, 0, 0], "bounds_max": [1, 1, 1]}])
    return s


@pytest.fixture
def crown_state(make_branch):
    """A state dict for the crown's n samples with the given temperatures."""
    def make(n=8, p_sun=0.5, sunlit_temperature=300.0, shaded_temperature=300.0, **columns):
        return {"p_sun": np.full(n, p_sun),
                "sunlit": make_branch(n, temperature=np.full(n, sunlit_temperature), **columns),
                "shaded": make_branch(n, temperature=np.full(n, shaded_temperature), **columns)}
    return make


@pytest.fixture(scope="session")
def crown():
    return {"domain": crown_domain, "key": CROWN_KEY, "component": CROWN_COMPONENT}
