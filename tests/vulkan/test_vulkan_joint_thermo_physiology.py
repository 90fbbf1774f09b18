"""Joint thermo-physiology on the Vulkan device against the CPU joint solve.

The device stage solves one resident turbid domain, so every scene also holds a small crown 1000 m away on
every axis, which no other element sees; the requests carry it as a prescribed turbid element.

Two scenes whose longwave is known without our code:
- a strip of four triangles inside a closed box at air temperature: every ray
  from the strip ends on a wall, so each face receives 0.96 sigma Ta^4 whatever
  the sample count, and both backends must solve the same elements alike;
- a vertical leaf standing above a wide ground under a sky: each leaf face
  sees half ground, half sky, so its irradiance is a binomial Monte Carlo
  estimate whose standard error is known in closed form."""

import math

import numpy as np
import pytest
from scipy import optimize

import joint_requests as jr
from turbid_residency_requests import config, crown_request as far_crown_request


SIGMA = 5.670374419e-8
NONE = 2**32 - 1
NO_NORMALS = np.zeros((0, 3), np.float32)
TA = 298.0
LEAF = dict(vcmax25=60.0, jmax25=110.0, rd25=1.0, ball_berry_slope=9.0, ball_berry_intercept=0.02)

BOX_VERTICES = np.float32([[x, y, z] for z in (-2, 2) for y in (-2, 2) for x in (-2, 2)])
BOX_TRIANGLES = np.int32([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                          [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]])
STRIP_VERTICES = np.float32([[-1, -0.25, 0], [0, -0.25, 0], [1, -0.25, 0], [-1, 0.25, 0], [0, 0.25, 0], [1, 0.25, 0]])
STRIP_TRIANGLES = np.int32([[0, 1, 4], [0, 4, 3], [1, 2, 5], [1, 5, 4]])
GROUND_VERTICES = np.float32([[-500, -500, 0], [500, -500, 0], [500, 500, 0], [-500, 500, 0]])
GROUND_TRIANGLES = np.int32([[0, 1, 2], [0, 2, 3]])
LEAF_VERTICES = np.float32([[-0.5, 0, 1], [0.5, 0, 1], [0.5, 0, 2], [-0.5, 0, 2]])  # vertical, normal along y
LEAF_TRIANGLES = np.int32([[0, 1, 2], [0, 2, 3]])


FAR = -1000.0  # the far crown's corner on every axis


def build(scene, meshes, vulkan):
    """The meshes, then the far crown (material 1, medium 0) as the last instance."""
    scene.add_material(0, 0)
    scene.add_material(0, 0)
    scene.set_optical_turbid_media([1.0], [0], [1], [0.05], [-1, 0])
    crown = far_crown_request(1, FAR)
    for vertices, triangles, material in list(meshes) + [(crown["vertices"], crown["triangles"].astype(np.int32), 1)]:
        mesh = scene.add_mesh(vertices, NO_NORMALS, triangles, material)
        if vulkan:
            scene.add_instance(mesh, 0.0, 0.0, 0.0)
        else:
            scene.add_instance(mesh)
    scene.build()
    return scene


@pytest.fixture
def scenes(vora, hooks, vk_scene):
    """Build the same meshes on the CPU and on the Vulkan device with the far crown's domain resident on both;
    returns (cpu, gpu, crown), crown being (domain id, crown instance)."""
    def make(meshes):
        cpu = build(vora.EmbreeSceneManager(), [m + (0,) for m in meshes], False)
        build(vk_scene, [m + (0,) for m in meshes], True)
        domain = vora._build_turbid_domain_embree(cpu, far_crown_request(1, FAR), config(8))["domain_id"]
        hooks.vulkan_commit_turbid_domains(vk_scene, cpu, [domain])
        return cpu, vk_scene, (domain, len(meshes))
    return make


def with_crown(r, crown):
    """The request with the far crown appended as a prescribed turbid element at air temperature."""
    domain, instance = crown
    values = dict(stable_ids=(max(r["stable_ids"]) + 1, np.uint64), representation_codes=(1, np.uint8),
                  mode_codes=(0, np.uint8), local_indices=(0, np.uint32), farquhar_indices=(NONE, np.uint32),
                  areas=(1.0, np.float32), dynamic=(0, np.uint8), domain_ids=(domain, np.uint64),
                  owner_ids=(0, np.uint64), transport_medium_ids=(0, np.int32),
                  transport_instance_ids=(instance, np.int32))
    floats = dict(initial_temperature=TA, initial_temperature_sunlit=TA, initial_temperature_shaded=TA,
                  sunlit_fraction=0.5, emissivity=0.97, sidedness=2.0, leaf_width=0.05)
    out = dict(r)
    for key, (value, dtype) in values.items():
        out[key] = np.append(np.asarray(r[key]), value).astype(dtype)
    for key in jr.FLOATS:
        out[key] = np.append(np.asarray(r[key]), floats.get(key, 0.0)).astype(np.float32)
    return out


def request(representation, modes, local, terrain=(), **overrides):
    n = len(representation)
    farquhar = [0 if m == 3 else NONE for m in modes]
    r = jr.joint_request(n, representation_codes=np.uint8(representation), mode_codes=np.uint8(modes),
                         local_indices=np.uint32(local), farquhar_indices=np.uint32(farquhar),
                         terrain_primitive_indices=np.uint32(terrain), max_depth=1)
    for key, value in dict(LEAF, **overrides).items():
        r[key] = np.broadcast_to(np.float32(value), (n,)).copy() if key in jr.FLOATS else value
    return r


def boxed_strip_request(**overrides):
    """Primitives 12 and 13: a plain element and a Farquhar leaf; 14 and 15: terrain."""
    values = dict(absorbed_shortwave_sunlit=[300.0, 400.0, 250.0], absorbed_shortwave_shaded=[80.0, 100.0, 60.0],
                  apar_sunlit=[0.0, 900.0, 0.0], apar_shaded=[0.0, 200.0, 0.0], sensible_derivative=12.0,
                  latent_coefficient=[0.01, 0.0, 0.005], sidedness=[2.0, 2.0, 1.0], emissivity=[0.95, 0.97, 0.9],
                  sunlit_fraction=[0.3, 0.6, 0.5], max_iterations=60, damping=0.7, sky_lw_radiance=50.0,
                  physiology_tolerance=1e-3)
    values.update(overrides)
    return request([0, 0, 2], [1, 3, 1], [12, 13, 0], terrain=[14, 15], **values)


def run(vora, cpu, gpu, r):
    return (vora._execute_joint_thermo_physiology_embree(cpu, r),
            vora._execute_joint_thermo_physiology_vulkan(gpu, r))


def saturation(t):
    return 610.78 * math.exp(17.27 * (t - 273.15) / (t - 273.15 + 237.3))


def test_enclosed_elements_solve_alike_on_both_backends(vora, scenes):
    """Every face of the strip sees only the walls at Ta: the exchange is exact and the same on both backends,
    so the two solves follow one path (same iteration count) and the terrain element reaches the root of its
    closed-form balance."""
    cpu, gpu, crown = scenes([(BOX_VERTICES, BOX_TRIANGLES), (STRIP_VERTICES, STRIP_TRIANGLES)])
    r = with_crown(boxed_strip_request(), crown)
    expected, out = run(vora, cpu, gpu, r)
    assert expected["converged"] and out["converged"]
    assert out["iterations"] == expected["iterations"] > 2
    wall = 0.96 * SIGMA * TA**4
    np.testing.assert_allclose(out["absorbed_longwave"][:3], 2 * wall * r["emissivity"][:3], rtol=2e-5)
    for key in ("temperature", "temperature_sunlit", "temperature_shaded", "absorbed_longwave"):
        np.testing.assert_allclose(out[key][:3], expected[key][:3], rtol=2e-5, err_msg=key)
    for key in ("an", "an_sunlit", "an_shaded", "gs", "gs_sunlit", "gs_shaded", "net_radiation", "sensible_heat",
                "latent_heat", "net_radiation_sunlit", "latent_heat_shaded", "sensible_heat_sunlit"):
        np.testing.assert_allclose(out[key], expected[key], rtol=1e-3, atol=2e-3, err_msg=key)
    for key in ("max_temperature_change", "max_energy_residual", "max_physiology_change"):
        assert out[key] == pytest.approx(expected[key], rel=1e-2, abs=1e-3), key
    assert out["mesh"] == pytest.approx(expected["mesh"])
    # The far crown sees only the sky and its own leaves, with the same samples and streams on both backends.
    assert out["turbid"]["absorbed_longwave_mean"] == pytest.approx(out["absorbed_longwave"][3])
    assert out["turbid"] == pytest.approx(expected["turbid"], rel=1e-3)
    # The terrain element's sunlit branch: 250 + 0.9 (2 wall) = 0.9 sigma T^4 + 12 (T - Ta) + 0.005 (es - ea).
    t = optimize.brentq(lambda x: 250.0 + 0.9 * 2 * wall - 0.9 * SIGMA * x**4 - 12.0 * (x - TA)
                        - 0.005 * (saturation(x) - 1500.0), 200.0, 400.0)
    assert out["temperature_sunlit"][2] == pytest.approx(t, abs=0.05)


def test_a_vertical_leaf_over_ground_agrees_within_monte_carlo_noise(vora, scenes):
    """Each leaf face sees half ground, half sky: its irradiance is pi (L_sky + L_ground) / 2 plus binomial noise
    of standard error pi |L_ground - L_sky| / (2 sqrt(rays)). Both backends' absorbed longwave lies within four
    standard errors of that and within four combined standard errors of each other; temperatures within what
    that longwave can move a leaf (dT <= dQ / (4 n e sigma T^3))."""
    cpu, gpu, crown = scenes([(GROUND_VERTICES, GROUND_TRIANGLES), (LEAF_VERTICES, LEAF_TRIANGLES)])
    rays, sky = 2048, 80.0
    r = request([2, 0, 0], [1, 3, 1], [0, 2, 3], terrain=[0, 1], rays_per_element=rays, sky_lw_radiance=sky,
                absorbed_shortwave_sunlit=[500.0, 350.0, 300.0], absorbed_shortwave_shaded=[150.0, 90.0, 70.0],
                apar_sunlit=[0.0, 800.0, 0.0], apar_shaded=[0.0, 150.0, 0.0], sensible_derivative=10.0,
                sidedness=[1.0, 2.0, 2.0], emissivity=[0.95, 0.97, 0.96], max_iterations=60, damping=0.8,
                physiology_tolerance=1e-3)
    r = with_crown(r, crown)
    expected, out = run(vora, cpu, gpu, r)
    assert expected["converged"] and out["converged"]
    se = {}
    for name, result in (("cpu", expected), ("gpu", out)):
        # The ground sees only sky on both faces.
        assert result["absorbed_longwave"][0] == pytest.approx(0.95 * 2 * math.pi * sky, rel=1e-3)
        ground = 0.95 * SIGMA * ((1 - 0.5) * result["temperature_shaded"][0] ** 4
                                 + 0.5 * result["temperature_sunlit"][0] ** 4) / math.pi
        for i in (1, 2):
            e = float(r["emissivity"][i])
            se[name, i] = e * math.pi * abs(ground - sky) * math.sqrt(2 * 0.25 / rays)
            assert abs(result["absorbed_longwave"][i] - e * math.pi * (sky + ground)) < 4 * se[name, i]
    for i in (1, 2):
        combined = math.hypot(se["cpu", i], se["gpu", i])
        assert out["absorbed_longwave"][i] == pytest.approx(expected["absorbed_longwave"][i], abs=4 * combined)
        dt = 4 * combined / (4 * 2 * float(r["emissivity"][i]) * SIGMA * 280.0**3) + 0.05
        for key in ("temperature", "temperature_sunlit", "temperature_shaded"):
            assert out[key][i] == pytest.approx(expected[key][i], abs=dt), key
    np.testing.assert_allclose(out["temperature"][0], expected["temperature"][0], atol=0.05)


HOT, COLD = (330.0, 0.9), (250.0, 0.5)


@pytest.mark.parametrize("walls", [
    # Later mesh elements win over the terrain and over an earlier mesh element on the same wall.
    [(0, 0, COLD), (2, 0, (260.0, 0.6))] + [(0, w, HOT) for w in range(12)],
    # The terrain wins over mesh elements before it, two of them on one wall.
    [(0, 0, COLD), (0, 0, (270.0, 0.7)), (0, 5, COLD), (2, 0, HOT)],
])
def test_each_wall_publishes_the_last_writer_as_on_the_cpu(vora, scenes, walls):
    """Prescribed elements on the twelve walls of the box (all of them terrain) publish into shared
    primitives. Where every wall ends with the hot writer, each strip face receives exactly 0.9 sigma 330^4 on both
    backends; a cold wall anywhere would show. The device run repeats exactly."""
    cpu, gpu, crown = scenes([(BOX_VERTICES, BOX_TRIANGLES), (STRIP_VERTICES, STRIP_TRIANGLES)])
    n = len(walls) + 2
    temperature = [t for _, _, (t, _) in walls] + [TA, TA]
    emissivity = [e for _, _, (_, e) in walls] + [0.95, 0.97]
    r = request([code for code, _, _ in walls] + [0, 0], [0] * len(walls) + [1, 1], [w for _, w, _ in walls] + [12, 13],
                terrain=range(12), dynamic=np.uint8([0] * len(walls) + [1, 1]),
                initial_temperature=temperature, initial_temperature_sunlit=temperature,
                initial_temperature_shaded=temperature, emissivity=emissivity,
                absorbed_shortwave_sunlit=300.0, absorbed_shortwave_shaded=80.0, sensible_derivative=12.0,
                max_iterations=60, damping=0.7)
    r = with_crown(r, crown)
    expected, out = run(vora, cpu, gpu, r)
    again = vora._execute_joint_thermo_physiology_vulkan(gpu, r)
    assert expected["converged"] and out["converged"]
    hot = 0.9 * SIGMA * 330.0**4
    strip = slice(n - 2, n)
    for result in (expected, out):
        np.testing.assert_allclose(result["absorbed_longwave"][strip], 2 * hot * np.float32([0.95, 0.97]), rtol=2e-5)
    for key in ("temperature", "temperature_sunlit", "temperature_shaded", "net_radiation"):
        np.testing.assert_allclose(out[key][strip], expected[key][strip], rtol=2e-5, err_msg=key)
        np.testing.assert_array_equal(again[key], out[key])


def test_only_a_converged_result_is_committed(vora, scenes):
    _, gpu, crown = scenes([(BOX_VERTICES, BOX_TRIANGLES), (STRIP_VERTICES, STRIP_TRIANGLES)])
    converged = with_crown(boxed_strip_request(), crown)
    first = vora._execute_joint_thermo_physiology_vulkan(gpu, converged)
    assert first["converged"] and len(first) == 32 and list(first)[:4] == ["backend", "workflow", "executor",
                                                                          "native"]
    assert first["executor"] == "vulkan.slang.joint_thermo_physiology" and first["backend"] == "vulkan"
    n1 = first["iterations"]
    assert first["residency"] == dict(joint_generation=1, mesh_generation=1, turbid_generation=1,
                                      iteration_dispatches=n1, scalar_downloads=n1, element_downloads=0)
    capped = vora._execute_joint_thermo_physiology_vulkan(gpu, dict(converged, max_iterations=2))
    assert not capped["converged"] and capped["iterations"] == 2
    # Reported as a commit would leave the counters, yet nothing is committed.
    assert capped["residency"] == dict(joint_generation=1, mesh_generation=1, turbid_generation=1,
                                       iteration_dispatches=n1 + 2, scalar_downloads=n1 + 2, element_downloads=0)
    second = vora._execute_joint_thermo_physiology_vulkan(gpu, converged)
    n2 = second["iterations"]
    assert second["residency"] == dict(joint_generation=2, mesh_generation=2, turbid_generation=2,
                                       iteration_dispatches=n1 + n2, scalar_downloads=n1 + n2, element_downloads=0)
    # A stage that fails changes nothing committed either.
    with pytest.raises(ValueError, match="^joint Mesh primitive index is outside the scene$"):
        vora._execute_joint_thermo_physiology_vulkan(gpu, dict(converged, local_indices=np.uint32([12, 99, 0, 0])))
    after = vora._execute_joint_thermo_physiology_vulkan(gpu, dict(converged, max_iterations=1))
    assert not after["converged"]
    assert after["residency"]["joint_generation"] == 2 and after["residency"]["iteration_dispatches"] == n1 + n2 + 1
    # One iteration that meets every tolerance converges at once.
    still = with_crown(boxed_strip_request(max_iterations=1, convergence_tolerance=100.0, energy_tolerance=1e4,
                                           physiology_tolerance=10.0), crown)
    once = vora._execute_joint_thermo_physiology_vulkan(gpu, still)
    assert once["converged"] and once["iterations"] == 1 and once["residency"]["joint_generation"] == 3


@pytest.mark.parametrize("overrides, error, message", [
    (dict(max_iterations=0), ValueError, "max_iterations must be positive"),
    (dict(damping=1.5), ValueError, r"damping must be in \(0, 1\]"),
    (dict(emissivity=np.float32([0.9, 0.9])), ValueError, "emissivity must be a contiguous one-dimensional array"),
    (dict(stable_ids=np.uint64([1, 1, 2])), ValueError, "joint element stable_id must be unique"),
    (dict(rays_per_element=0), ValueError, "joint transport controls must be positive"),
    (dict(microclimate=dict(air_temperature=TA, co2=400.0)), KeyError, "relative_humidity"),
])
def test_request_errors_are_the_same_on_both_backends(vora, scenes, overrides, error, message):
    cpu, gpu, _ = scenes([(BOX_VERTICES, BOX_TRIANGLES), (STRIP_VERTICES, STRIP_TRIANGLES)])
    r = dict(boxed_strip_request(), **overrides)
    for execute, scene in ((vora._execute_joint_thermo_physiology_embree, cpu),
                           (vora._execute_joint_thermo_physiology_vulkan, gpu)):
        with pytest.raises(error, match=message):
            execute(scene, r)


@pytest.mark.parametrize("overrides, message", [
    (dict(local_indices=np.uint32([12, 28, 0, 0])), "joint Mesh primitive index is outside the scene"),
    (dict(terrain_primitive_indices=np.uint32([14, 99])), "joint terrain primitive index is outside the scene"),
])
def test_scene_indices_past_the_primitives(vora, scenes, overrides, message):
    """Both backends name the index. The scene has 28 primitives."""
    cpu, gpu, crown = scenes([(BOX_VERTICES, BOX_TRIANGLES), (STRIP_VERTICES, STRIP_TRIANGLES)])
    r = dict(with_crown(boxed_strip_request(), crown), **overrides)
    for execute, scene in ((vora._execute_joint_thermo_physiology_embree, cpu),
                           (vora._execute_joint_thermo_physiology_vulkan, gpu)):
        with pytest.raises(ValueError, match=f"^{message}$"):
            execute(scene, r)


@pytest.mark.parametrize("domains, message", [
    ([0, 0], "requires a resident Turbid domain"),
    ([5, 6], "currently requires one resident Turbid domain"),
])
def test_turbid_elements_must_name_one_domain(vora, scenes, domains, message):
    _, gpu, _ = scenes([(BOX_VERTICES, BOX_TRIANGLES), (STRIP_VERTICES, STRIP_TRIANGLES)])
    r = request([1, 1], [1, 1], [0, 1], domain_ids=np.uint64(domains), transport_medium_ids=np.int32([0, 0]),
                transport_instance_ids=np.int32([0, 0]))
    with pytest.raises(RuntimeError, match=message + r"\. No fallback was performed\."):
        vora._execute_joint_thermo_physiology_vulkan(gpu, r)


def test_an_unbuilt_scene_is_refused(vora, vk_scene):
    with pytest.raises(RuntimeError, match="Vulkan joint_thermo_physiology requires a built scene"):
        vora._execute_joint_thermo_physiology_vulkan(vk_scene, boxed_strip_request())


CUBE = np.float32([[x, y, z] for x in (0, 1) for y in (0, 1) for z in (0, 1)])
CUBE_TRIANGLES = np.int32([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
                           [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]])


@pytest.fixture
def crowns(vora, hooks, vk_scene):
    """A unit cube filled with a turbid medium (instance 0, medium 0) on both backends, with a CPU crown domain of
    48 samples per owner committed to the device: both solves see the same samples. Every owner lives in the
    one instance."""
    def make(owners=1):
        cpu = vora.EmbreeSceneManager()
        for scene, at in ((cpu, {}), (vk_scene, dict(x=0.0, y=0.0, z=0.0))):
            scene.add_material(0, 0)
            scene.set_optical_turbid_media([1.0], [0], [1], [0.05], [0])
            scene.add_instance(scene.add_mesh(CUBE, NO_NORMALS, CUBE_TRIANGLES, 0), **at)
            scene.build()
        components = [dict(instance_id=1, component_id=2 + k, medium_id=3 + k, geometry_id=4, bounds_min=[0.0] * 3,
                           bounds_max=[1.0] * 3, leaf_area_density=1.0, leaf_length=0.1, leaf_width=0.05,
                           leaf_angle_distribution="spherical") for k in range(owners)]
        config = dict(quality="standard", sample_budget=48, seed=7, orientation_theta_bins=4,
                      orientation_phi_bins=8, max_samples_per_leaf_cell=16)
        domain = vora._build_turbid_domain_embree(
            cpu, dict(vertices=CUBE, triangles=CUBE_TRIANGLES.astype(np.uint32), components=components,
                      domain_key=1), config)["domain_id"]
        hooks.vulkan_commit_turbid_domains(vk_scene, cpu, [domain])
        return cpu, vk_scene, domain
    return make


@pytest.fixture
def crown(crowns):
    return crowns(1)


def crown_request(domain, mode=1, n=1, owners=None, **overrides):
    values = dict(absorbed_shortwave_sunlit=200.0, absorbed_shortwave_shaded=50.0, apar_sunlit=600.0,
                  apar_shaded=100.0, sensible_derivative=10.0, max_iterations=60, sky_lw_radiance=80.0,
                  physiology_tolerance=1e-3, domain_ids=np.full(n, domain, np.uint64),
                  transport_medium_ids=np.zeros(n, np.int32), transport_instance_ids=np.zeros(n, np.int32))
    values.update(overrides)
    return request([1] * n, [mode] * n, owners or [0] * n, **values)


@pytest.mark.parametrize("mode", [1, 3])
def test_a_turbid_crown_agrees_within_monte_carlo_noise(vora, crown, mode):
    """Longwave reaching a sample is one ray's radiance, which lies in [0, max(2 L_leaf, L_sky)] at path depth 2
    (a leaf collision adds L_leaf, a scattered ray one more; an escaped ray adds the sky): by Popoviciu's bound each
    face's mean over S samples x R rays has a standard error at most pi max(2 L_leaf, L_sky) / (2 sqrt(S R))."""
    cpu, gpu, domain = crown
    rays = 1024
    r = crown_request(domain, mode, rays_per_element=rays, max_depth=2)
    expected, out = run(vora, cpu, gpu, r)
    assert expected["converged"] and out["converged"]
    leaf = 0.97 * SIGMA * float(max(out["temperature_sunlit"][0], expected["temperature_sunlit"][0])) ** 4 / math.pi
    se = 0.97 * math.pi * max(2 * leaf, 80.0) / (2 * math.sqrt(48 * rays)) * math.sqrt(2)
    combined = math.sqrt(2) * se
    assert out["turbid"]["absorbed_longwave_mean"] == pytest.approx(out["absorbed_longwave"][0])
    assert out["absorbed_longwave"][0] == pytest.approx(expected["absorbed_longwave"][0], abs=4 * combined)
    assert out["absorbed_longwave"][0] > 0.97 * 2 * math.pi * 80.0  # the crown's own leaves outshine the sky
    dt = 4 * combined / (4 * 2 * 0.97 * SIGMA * 280.0**3) + 0.05
    for key in ("temperature", "temperature_sunlit", "temperature_shaded"):
        assert out[key][0] == pytest.approx(expected[key][0], abs=dt), key
    if mode == 3:
        assert out["an"][0] == pytest.approx(expected["an"][0], rel=0.02)


def test_owners_sharing_an_instance_publish_the_last_owner_as_on_the_cpu(vora, crowns):
    """Both owners live in instance 0; the instance's leaves radiate at the last owner's temperatures on both
    backends, and the device run repeats exactly."""
    cpu, gpu, domain = crowns(2)
    rays = 512
    r = crown_request(domain, 1, n=2, owners=[0, 1], rays_per_element=rays, max_depth=2,
                      absorbed_shortwave_sunlit=[100.0, 450.0], absorbed_shortwave_shaded=[20.0, 150.0])
    expected, out = run(vora, cpu, gpu, r)
    again = vora._execute_joint_thermo_physiology_vulkan(gpu, r)
    assert expected["converged"] and out["converged"]
    assert out["temperature"][1] > out["temperature"][0] + 5
    leaf = 0.97 * SIGMA * float(out["temperature_sunlit"].max()) ** 4 / math.pi
    combined = math.sqrt(2) * 0.97 * math.pi * max(2 * leaf, 80.0) / (2 * math.sqrt(48 * rays)) * math.sqrt(2)
    np.testing.assert_allclose(out["absorbed_longwave"], expected["absorbed_longwave"], atol=4 * combined)
    for key in ("temperature", "absorbed_longwave", "an", "net_radiation"):
        np.testing.assert_array_equal(again[key], out[key])


@pytest.mark.parametrize("overrides, message", [
    ("two", "joint Turbid owner index is invalid or duplicated"),
    (dict(local_indices=np.uint32([1])), "joint Turbid owner index is invalid or duplicated"),
    ("stale", "Stale TurbidDomain handle"),
])
def test_turbid_request_errors_are_the_same_on_both_backends(vora, crown, overrides, message):
    cpu, gpu, domain = crown
    if overrides == "two":
        r = crown_request(domain, n=2)
    elif overrides == "stale":
        r = crown_request(domain, domain_ids=np.uint64([domain + 99]))
    else:
        r = crown_request(domain, **overrides)
    for execute, scene in ((vora._execute_joint_thermo_physiology_embree, cpu),
                           (vora._execute_joint_thermo_physiology_vulkan, gpu)):
        with pytest.raises(ValueError, match=message):
            execute(scene, r)


@pytest.mark.parametrize("overrides, message", [
    (dict(transport_instance_ids=np.int32([1])), "joint Turbid transport instance is outside the scene"),
    (dict(transport_medium_ids=np.int32([-1])), "joint Turbid medium is outside the optical table"),
    (dict(transport_medium_ids=np.int32([1])), "joint Turbid medium is outside the optical table"),
])
def test_turbid_elements_outside_the_scene(vora, crown, overrides, message):
    cpu, gpu, domain = crown
    r = crown_request(domain, **overrides)
    for execute, scene in ((vora._execute_joint_thermo_physiology_embree, cpu),
                           (vora._execute_joint_thermo_physiology_vulkan, gpu)):
        with pytest.raises(ValueError, match=f"^{message}$"):
            execute(scene, r)
