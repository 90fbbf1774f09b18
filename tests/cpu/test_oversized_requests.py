"""Requests whose result or tally buffers cannot fit in the machine's memory
raise MemoryError before any work, instead of being granted lazily and ending
the process when the buffers are filled."""
import numpy as np
import pytest


@pytest.mark.parametrize("render", [
    # 2^31 grid cells per worker: 17 GB each.
    lambda v, s: v.simulate_forward_cpu(s, 2**31 - 1, 1, np.float32([0, 2]), num_photons=1),
    lambda v, s: v.simulate_forward_cpu(s, 46340, 46340, np.float32([0, 2]), num_photons=1),
    lambda v, s: v.simulate_flux_cpu(s, 2**31 - 1, 1, 1, 1),
    lambda v, s: v.simulate_flux_cpu(s, 40000, 40000, 1, 1),
    # A 2^31 x 4 image: 100 GB of sums.
    lambda v, s: (s.set_sensor(0, 2**31 - 1, 4, 4.0, 4.0, np.eye(4, dtype=np.float32).ravel()),
                  v.simulate_cpu(s, 1, 1)),
    # One pulse of 10^8 wavelengths over 667 range bins: 270 GB.
    lambda v, s: v.simulate_lidar_cpu(s, np.float32([1, 1, 5]), np.float32([0, 0, -1]), 1, num_wavelengths=10**8),
], ids=["forward_row", "forward_square", "flux_row", "flux_square", "backward", "lidar_waveform"])
def test_buffers_beyond_memory_raise_memory_error(vora, lit_plane, render):
    with pytest.raises(MemoryError):
        render(vora, lit_plane)
