import math

import numpy as np
import pytest

def sensor_of(scene):
    return {k: np.asarray(v).tolist() for k, v in scene.sensor_config().items()}


VIEWS = np.float32([[0, 0, 1], [0.5, 0.2, 0.8], [-3.0, 1.0, 2.0], [0.0, -0.9, 0.3]])


def lambertian_brf_scene(vora, bs, tiled):
    """A Lambertian plane: either one tile of a periodic scene, or wide with the sensor's extent as the tile."""
    b = bs.SceneBuilder(vora, 2)
    if tiled:
        b.mesh(bs.quad(1.0, center=(1.0, 1.0)), b.material(bs.DIFFUSE, [0.3, 0.6]))
    else:
        b.mesh(bs.quad(500.0), b.material(bs.DIFFUSE, [0.3, 0.6]))
    b.sun([1.2, 0.9], bs.unit(40.0, 120.0))
    scene = b.build()
    bs.nadir_camera(scene, size=3.0)
    if tiled:
        scene.set_repetitive(20, 2.0, 2.0)
    return scene


@pytest.mark.parametrize("tiled", [True, False])
def test_lambertian_plane_brf(vora, bs, tiled):
    scene = lambertian_brf_scene(vora, bs, tiled)
    result = vora.simulate_brf_cpu(scene, VIEWS.reshape(-1), 100)
    assert list(result) == ["brf", "_execution"]
    assert result["_execution"] == {"backend": "embree", "workflow": "optical_brf",
                                    "executor": "embree.cpu.optical_brf", "native": True}
    area = 4.0 if tiled else 9.0
    cos_view = VIEWS[:, 2] / np.linalg.norm(VIEWS, axis=1)
    expected = (np.float64([0.3, 0.6]) * [1.2, 0.9] * math.cos(math.radians(40.0)) / math.pi
                * area * cos_view[:, None])
    assert result["brf"].shape == (4, 2) and result["brf"].dtype == np.float32
    # A camera ray that meets the plane exactly on the tile seam can slip through it.
    np.testing.assert_allclose(result["brf"], expected, rtol=1e-3 if tiled else 1e-5)


def test_progress_once_per_direction_and_sensor_restored(vora, bs):
    scene = lambertian_brf_scene(vora, bs, False)
    before = sensor_of(scene)
    calls = []
    vora.simulate_brf_cpu(scene, VIEWS[:3].reshape(-1), 3 * 1024 * 20, 4, lambda *a: calls.append(a))
    assert [c[:2] for c in calls] == [(1024 * 20, 61440), (2 * 1024 * 20, 61440), (61440, 61440)]
    assert all(isinstance(c[2], float) for c in calls)
    assert sensor_of(scene) == before
    calls.clear()
    vora.simulate_brf_cpu(scene, VIEWS[:2].reshape(-1), 1, 4, lambda *a: calls.append(a))
    assert [c[0] for c in calls] == [1, 1]  # 16 samples per pixel at least


class Stop(Exception):
    pass


def test_failures_leave_the_sensor_as_it_was(vora, bs):
    scene = lambertian_brf_scene(vora, bs, False)
    before = sensor_of(scene)

    def progress(done, total, elapsed):
        raise Stop

    with pytest.raises(Stop):
        vora.simulate_brf_cpu(scene, VIEWS.reshape(-1), 100, 4, progress)
    assert sensor_of(scene) == before
    with pytest.raises(ValueError, match="BRF observation directions must point upward"):
        vora.simulate_brf_cpu(scene, np.float32([0, 0, 1, 1, 0, 0.0005]), 100)
    assert sensor_of(scene) == before


@pytest.mark.parametrize("directions,photons,depth,message", [
    (np.zeros(0, np.float32), 100, 4, "directions must be a nonempty flat float3 array"),
    (np.float32([[0, 0, 1]]), 100, 4, "directions must be a nonempty flat float3 array"),
    (np.float32([0, 0, 1, 0]), 100, 4, "directions must be a nonempty flat float3 array"),
    (np.float32([0, 0, 1]), 0, 4, "BRF photon count and maximum depth must be positive"),
    (np.float32([0, 0, 1]), 100, 0, "BRF photon count and maximum depth must be positive"),
    (np.float32([0, 0, 0]), 100, 4, "BRF observation directions must be nonzero"),
    (np.float32([0, 0, -1]), 100, 4, "BRF observation directions must point upward"),
])
def test_refused_requests(vora, bs, directions, photons, depth, message):
    scene = lambertian_brf_scene(vora, bs, False)
    with pytest.raises(ValueError, match=message):
        vora.simulate_brf_cpu(scene, directions, photons, depth)


def test_band_ranges_are_checked_before_the_result_is_allocated(vora, bs):
    scene = lambertian_brf_scene(vora, bs, False)
    scene.set_num_bands(2**31 - 1)  # directions x bands floats would need 17 GB
    with pytest.raises(IndexError):
        vora.simulate_brf_cpu(scene, np.tile(np.float32([0, 0, 1]), 2), 100)


def test_tile_extent_must_be_positive(vora, bs):
    scene = lambertian_brf_scene(vora, bs, False)
    scene.set_sensor(1, 8, 8, 0.0, 0.0, np.eye(4, dtype=np.float32).reshape(16))
    with pytest.raises(ValueError, match="BRF tile extent must be positive"):
        vora.simulate_brf_cpu(scene, np.float32([0, 0, 1]), 100)


def test_photon_counts_beyond_32_bits(vora, bs):
    """A count above 2**31 converts; the downward direction then stops the run before any render."""
    scene = lambertian_brf_scene(vora, bs, True)
    with pytest.raises(ValueError, match="point upward"):
        vora.simulate_brf_cpu(scene, np.float32([0, 0, -1]), 2**33)
