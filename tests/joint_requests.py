"""The joint energy-balance and physiology request that the joint tests of every backend start from."""
import numpy as np

NONE = 2**32 - 1
FLOATS = ["initial_temperature", "initial_temperature_sunlit", "initial_temperature_shaded", "sunlit_fraction",
          "emissivity", "sidedness", "sensible_derivative", "latent_coefficient", "ground_heat", "absorbed_shortwave",
          "absorbed_shortwave_sunlit", "absorbed_shortwave_shaded", "apar", "apar_sunlit", "apar_shaded",
          "leaf_width", "stomata_sides", "vcmax25", "jmax25", "rd25", "ball_berry_slope", "ball_berry_intercept",
          "quantum_yield"]
DEFAULTS = dict(initial_temperature=300.0, initial_temperature_sunlit=301.0, initial_temperature_shaded=299.0,
                sunlit_fraction=0.5, emissivity=0.97, sidedness=2.0, leaf_width=0.05, stomata_sides=1.0)


def joint_request(n=2, **overrides):
    """Two dynamic energy-balance elements: a mesh primitive and a Farquhar leaf."""
    r = dict(stable_ids=np.arange(1, n + 1, dtype=np.uint64), representation_codes=np.zeros(n, np.uint8),
             mode_codes=[1] + [3] * (n - 1), local_indices=np.arange(n, dtype=np.uint32),
             farquhar_indices=[NONE] + [0] * (n - 1), areas=np.ones(n, np.float32), dynamic=np.ones(n, np.uint8),
             domain_ids=np.zeros(n, np.uint64), owner_ids=np.zeros(n, np.uint64),
             transport_medium_ids=np.full(n, -1, np.int32), transport_instance_ids=np.full(n, -1, np.int32),
             terrain_primitive_indices=np.zeros(0, np.uint32))
    for key in FLOATS:
        r[key] = np.full(n, DEFAULTS.get(key, 0.0), np.float32)
    r.update(max_iterations=20, convergence_tolerance=0.01, energy_tolerance=0.5, physiology_tolerance=0.01,
             damping=0.5, microclimate=dict(air_temperature=298.0, co2=400.0, relative_humidity=0.5, pressure=101.3,
                                             wind_speed=1.0),
             vapor_pressure=1500.0, sky_lw_radiance=330.0, rays_per_element=8, max_depth=2)
    r.update(overrides)
    return r
