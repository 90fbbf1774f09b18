import cmath

import numpy as np
import pytest

R = 11  # incidence cosines 0, 0.1, ..., 1
COSINES = np.linspace(0.0, 1.0, R).astype(np.float32)
FREQUENCY = 1.4e9


def soil_vector(moisture=0.2, temperature=290.0):
    # sand, clay, moisture, roughness, exponents v and h, mixing, surface and deep temperature, model, rms height
    return np.float32([0.5, 0.2, moisture, 0, 0, 0, 0, temperature, temperature, 1, 0.01, 0])


def ground(vk_scene, height=0.0):
    vk_scene.set_num_bands(1)
    vk_scene.upload_spectral_params(np.float32([0.3]))
    vk_scene.add_material(0, 0)
    v = np.float32([[-50, -50, height], [50, -50, height], [50, 50, height], [-50, 50, height]])
    vk_scene.add_instance(vk_scene.add_mesh(v, np.tile(np.float32([0, 0, 1]), (4, 1)),
                                            np.int32([[0, 1, 2], [0, 2, 3]]), 0), 0.0, 0.0, 0.0)
    vk_scene.build()
    return vk_scene


def tables(vora, soils):
    passive = np.concatenate([vora._evaluate_microwave_soil(FREQUENCY, s, COSINES, False) for s in soils])
    active = np.concatenate([vora._evaluate_microwave_soil(FREQUENCY, s, COSINES, True) for s in soils])
    smooth = np.concatenate([vora._evaluate_microwave_soil_reflectivity(FREQUENCY, s, COSINES) for s in soils])
    return passive.ravel(), active.ravel(), smooth.ravel()


def run(vk, vora, origins, directions, soils=(soil_vector(),), active=False, max_depth=4, air=280.0, tau=0.05,
        **override):
    passive_t, active_t, smooth_t = tables(vora, soils)
    s = len(soils)
    args = dict(active_mode=active, max_depth=max_depth, air_temperature=air, atmosphere_tau=tau, soil_count=s,
                vegetation_count=0, trunk_count=0, response_table_size=R, origins=origins, directions=directions,
                material_map=np.int32([0]), passive_soil_table=passive_t, active_soil_table=active_t,
                smooth_soil_table=smooth_t, vegetation_parameters=np.float32([]), trunk_parameters=np.float32([]),
                trunk_response_table=np.float32([]), trunk_dihedral_scattering=np.float32([]),
                dihedral_ground_table=np.zeros(2 * R * s, np.float32), lut_info=np.uint32([]),
                mueller_lut=np.float32([]), cosine_cdf=np.float32([]), azimuth_cdf=np.float32([]))
    args.update(override)
    return vk.run_microwave_wavefront(**args)


def nadir_rays(n, height=10.0):
    origins = np.float32([[x, 0.0, height, 0.0] for x in np.linspace(-5, 5, n)])
    return origins, np.tile(np.float32([0, 0, -1, 0]), (n, 1))


@pytest.mark.parametrize("moisture", [0.05, 0.3])
def test_smooth_soil_at_nadir_emits_and_reflects_the_sky(vora, hooks, vk_scene, moisture):
    vk = ground(vk_scene)
    soil = soil_vector(moisture=moisture)
    origins, directions = nadir_rays(5)
    result = run(vk, vora, origins, directions, soils=(soil,), air=280.0, tau=0.05)
    assert result.shape == (5, 4)
    # Fresnel reflectivity at normal incidence of the soil model's permittivity.
    real, loss = hooks.soil_permittivity(1, FREQUENCY, 0.5, 0.2, moisture, 290.0)
    root = cmath.sqrt(complex(real, -loss))
    gamma = abs((1 - root) / (1 + root)) ** 2
    t_sky = 280.0 * (1.0 - np.exp(-0.05))
    expected = (1 - gamma) * 290.0 + gamma * t_sky
    np.testing.assert_allclose(result[:, 0], expected, rtol=2e-4)
    np.testing.assert_allclose(result[:, 1], expected, rtol=2e-4)
    np.testing.assert_array_equal(result[:, 2], 1.0)


def test_active_mode_returns_the_soil_backscatter(vora, vk_scene):
    vk = ground(vk_scene)
    origins, directions = nadir_rays(3)
    result = run(vk, vora, origins, directions, active=True)
    nadir = vora._evaluate_microwave_soil(FREQUENCY, soil_vector(), np.float32([1.0]), True)[0]
    np.testing.assert_allclose(result, np.tile(nadir, (3, 1)), rtol=1e-5)


def test_no_rays_give_an_empty_result_whatever_the_tables(vora, vk_scene):
    vk = ground(vk_scene)
    empty = np.zeros((0, 4), np.float32)
    assert run(vk, vora, empty, empty, passive_soil_table=np.float32([1])).shape == (0, 4)


G = R  # one soil


@pytest.mark.parametrize("override, error, message", [
    (dict(max_depth=0), ValueError, "received invalid dimensions"),
    (dict(response_table_size=1), ValueError, "received invalid dimensions"),
    (dict(trunk_count=-1), ValueError, "received invalid dimensions"),
    (dict(passive_soil_table=np.zeros(4 * G - 1, np.float32)), ValueError, "soil response tables have invalid sizes"),
    (dict(active_soil_table=np.zeros(4 * G + 4, np.float32)), ValueError, "soil response tables have invalid sizes"),
    (dict(smooth_soil_table=np.zeros(G, np.float32)), ValueError, "soil response tables have invalid sizes"),
    (dict(dihedral_ground_table=np.float32([])), ValueError, "soil response tables have invalid sizes"),
    (dict(vegetation_count=1), ValueError, "vegetation/trunk data has invalid sizes"),
    (dict(trunk_count=1, trunk_parameters=np.zeros(8, np.float32), lut_info=np.zeros(8, np.uint32),
          trunk_response_table=np.zeros(4 * R, np.float32)), ValueError, "vegetation/trunk data has invalid sizes"),
    (dict(vegetation_count=1, vegetation_parameters=np.zeros(8, np.float32), lut_info=np.zeros(4, np.uint32)),
     ValueError, "vegetation/trunk data has invalid sizes"),
    (dict(material_map=np.int32([])), ValueError, "material map does not cover scene materials"),
])
def test_refused_sizes(vora, vk_scene, override, error, message):
    vk = ground(vk_scene)
    origins, directions = nadir_rays(2)
    with pytest.raises(error, match=message):
        run(vk, vora, origins, directions, **override)


def test_ray_array_shapes_are_checked(vora, vk_scene):
    vk = ground(vk_scene)
    origins, directions = nadir_rays(2)
    with pytest.raises(ValueError, match="origins and directions must have shape \\(N, 4\\)"):
        run(vk, vora, origins[:, :3], directions[:, :3])
    with pytest.raises(ValueError, match="origins and directions must have shape \\(N, 4\\)"):
        run(vk, vora, origins, directions[:1])


def test_unbuilt_scene_is_refused(vora, vk_scene):
    origins, directions = nadir_rays(1)
    with pytest.raises(RuntimeError, match="Vulkan: build the scene before microwave transport"):
        run(vk_scene, vora, origins, directions)
