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
