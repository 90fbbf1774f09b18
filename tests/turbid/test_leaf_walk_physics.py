"""The leaf walk on every backend against answers from outside it: an RPV surface reflects its albedo, seeds give
independent estimates, and a radiation request reads the scene's spectral surfaces only with the scene's bands."""
import math

import numpy as np
import pytest

import rpv_scenes
from turbid_residency_requests import CUBE, CUBE_TRIANGLES, config, crown_request
from turbid_shapes import box

NO_NORMALS = np.zeros((0, 3), np.float32)
UP = np.float32([0, 0, 1])
QUAD = np.int32([[0, 1, 2], [0, 2, 3]])
DIFFUSE, RPV = 0, 1
SKY = 100.0
OPTICS = ("medium_reflectance", "medium_back_reflectance", "medium_transmittance")


class Backend:
    """A backend's scene manager, its leaf transport and its turbid radiation process."""

    def __init__(self, name, vora, hooks, request):
        self.name, self.vora, self.hooks = name, vora, hooks
        if name == "vulkan":
            self.device = request.getfixturevalue("vulkan_context"), request.getfixturevalue("trace_shader")
        elif name == "optix":
            context = vora.OptiXContext(0)
            self.device = context, vora.Simulator(context, str(request.getfixturevalue("ptx_dir")))

    def manager(self):
        if self.name == "cpu":
            return self.vora.EmbreeSceneManager()
        if self.name == "vulkan":
            return self.vora.VulkanSceneManager(*self.device)
        scene = self.vora.SceneManager(self.device[0])
        scene.set_populate_primitive_soa(True)  # the process build's instance lookup tables
        return scene

    def leaf(self, scene, **args):
        if self.name == "cpu":
            return self.vora.run_turbid_leaf_rrt_cpu(scene, **args)["payload"]
        if self.name == "vulkan":
            return scene.run_turbid_leaf_rrt_gpu(**args)["payload"]
        for name in OPTICS:  # the simulator takes [n_media, n_bands] tables
            args[name] = args[name].reshape(-1, args["n_bands"])
        return self.device[1].run_turbid_leaf_rrt(scene, **args)["payload"]

    def crown(self, build):
        """`build(manager)` on this backend, and a domain of 16 samples of `crown_request(1)` sampled on a CPU
        twin and made resident here. Returns the scene and the domain id."""
        scene = build(self.manager())
        host = scene if self.name == "cpu" else build(self.vora.EmbreeSceneManager())
        domain = self.vora._build_turbid_domain_embree(host, crown_request(1), config(16))["domain_id"]
        if self.name != "cpu":
            getattr(self.hooks, f"{self.name}_commit_turbid_domains")(scene, host, [domain])
        return scene, domain

    def radiation(self, scene, domain, request):
        if self.name == "cpu":
            return self.vora._execute_turbid_radiation_field_embree(scene, domain, request)
        if self.name == "vulkan":
            return self.vora._execute_turbid_radiation_field_vulkan(scene, domain, request)
        return self.vora._execute_turbid_radiation_field_optix(self.device[1], scene, domain, request)


@pytest.fixture(params=["cpu", "vulkan", "optix"])
def backend(request, vora, hooks):
    return Backend(request.param, vora, hooks, request)


def plane(scene, half, z, material):
    v = np.float32([[-half, -half, z], [half, -half, z], [half, half, z], [-half, half, z]])
    scene.add_instance(scene.add_mesh(v, np.tile(UP, (4, 1)), QUAD, material), 0.0, 0.0, 0.0)


def leaf_scene(scene, ground_kind, ground_params, crown_lo, crown_hi, ground_half):
    """A turbid crown box (instance 0, LAD 1.2, spherical leaves) and a ground plane at z = 0 of the given
    material, one band."""
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.float32(ground_params))
    scene.add_material(DIFFUSE, -1)
    scene.add_material(ground_kind, 0)
    scene.set_optical_turbid_media([1.2], [0], [1], [0.05], [0, -1])
    v, t = box(crown_lo, crown_hi)
    scene.add_instance(scene.add_mesh(v, NO_NORMALS, t, 0), 0.0, 0.0, 0.0)
    plane(scene, ground_half, 0.0, 1)
    scene.build()
    return scene


def leaf_args(points, normals, copies, **overrides):
    positions = np.repeat(np.float32(points), copies, axis=0)
    n = len(positions)
    args = dict(positions=positions, normals=np.repeat(np.float32(normals), copies, axis=0),
                medium_ids=np.zeros(n, np.int32), instance_ids=np.zeros(n, np.int32),
                active_medium_offsets=np.zeros(n + 1, np.int32), active_medium_ids=np.int32([]),
                active_instance_ids=np.int32([]), n_bands=1, rays_per_sample=32, max_depth=6,
                sun_irradiance=np.float32([0]), sky_diffuse_radiance=np.float32([SKY]),
                medium_reflectance=np.float32([0.45]), medium_back_reflectance=np.float32([0.45]),
                medium_transmittance=np.float32([0.4]), instance_lw_radiance=np.float32([]),
                instance_emissivity=np.float32([]), sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0)
    args.update(overrides)
    return args


def per_point(values, copies):
    v = np.float64(values).reshape(-1, copies)
    return v.mean(axis=1), v.std(axis=1, ddof=1) / math.sqrt(copies)


def test_rpv_ground_lights_a_crown_as_a_lambertian_ground_of_its_albedo(backend):
    """An RPV ground with k = 1, Theta = 0 and rho_c = 1 reflects rho0 / pi in every direction: under a crown it
    must give the leaves what a Lambertian ground of reflectance rho0 gives them (a black ground gives far less)."""
    points, normals, copies = [(0, 0, 0.7), (0.5, -0.4, 1.5)], [(0, 0, -1), (0.6, 0, -0.8)], 16
    ground = {"rpv": (RPV, [0.3, 1.0, 0.0, 1.0]), "lambertian": (DIFFUSE, [0.3]), "black": (DIFFUSE, [0.0])}
    seen = {}
    for name, (kind, params) in ground.items():
        scene = leaf_scene(backend.manager(), kind, params, (-1, -1, 0.5), (1, 1, 2.5), 6)
        top, bottom, *_ = backend.leaf(scene, **leaf_args(points, normals, copies))
        seen[name] = per_point(top[0] + bottom[0], copies)
    (rpv, se_rpv), (lambertian, se_lambertian), (black, se_black) = seen["rpv"], seen["lambertian"], seen["black"]
    assert np.all(np.abs(rpv - lambertian) <= 4 * np.hypot(se_rpv, se_lambertian) + 1e-4 * lambertian)
    assert np.all(rpv - black > 4 * np.hypot(se_rpv, se_black))


def test_rpv_ground_under_a_uniform_sky_returns_its_bihemispherical_albedo(backend):
    """A leaf just above a wide RPV ground looks down on the sky the ground reflects: by reciprocity the radiance
    leaving the ground at the cosine mu is its albedo a(mu) times the sky, so the lower face gets
    pi L int 2 mu a(mu) dmu (the published model integrated here), the upper face pi L."""
    copies, rays = 64, 256
    scene = leaf_scene(backend.manager(), RPV, list(rpv_scenes.RPV_PARAMS), (-1, -1, -3), (1, 1, -2), 1000)
    top, bottom, *_ = backend.leaf(scene, **leaf_args(
        [(0, 0, 0.01)], [(0, 0, 1)], copies, medium_ids=np.int32([-1] * copies),
        instance_ids=np.int32([-1] * copies), rays_per_sample=rays, max_depth=2))
    s = (np.arange(48) + 0.5) / 48  # mu = s^2, d mu = 2 s ds
    albedo = np.array([rpv_scenes.reflected_moments(x * x, n=200)[0] for x in s])
    expected = math.pi * SKY * float(np.sum(2 * s**2 * albedo * 2 * s) / len(s))
    (mean,), (se,) = per_point(bottom[0], copies)
    assert abs(mean - expected) <= 4 * se + 2e-3 * expected, (mean, se, expected)
    np.testing.assert_allclose(top[0], math.pi * SKY, rtol=1e-5)


def unit_crown(bands, surface_bands):
    """The unit-cube crown of `crown_request(1)` (instance 0) over a grey spectral ground of `surface_bands`
    bands in a scene of `bands` bands."""
    def build(scene):
        scene.set_num_bands(bands)
        scene.upload_spectral_params(np.float32([0.3] * surface_bands))
        scene.add_material(DIFFUSE, -1)
        scene.add_material(DIFFUSE, 0)
        scene.set_optical_turbid_media([1.0], [0], [1], [0.05], [0, -1])
        scene.add_instance(scene.add_mesh(CUBE, NO_NORMALS, CUBE_TRIANGLES.astype(np.int32), 0), 0.0, 0.0, 0.0)
        plane(scene, 4, -0.5, 1)
        scene.build()
        return scene
    return build


def radiation_request(bands, seed, rays=64):
    optics = dict(reflectance=[0.1] * bands, back_reflectance=[0.1] * bands, transmittance=[0.05] * bands)
    owner = dict(instance_id=1, component_id=2, medium_id=3, transport_medium_id=0, transport_instance_id=0,
                 **optics)
    return dict(contract_revision=1, workflow_revision=1, wavelengths=[550.0 + 100 * b for b in range(bands)],
                band_widths=[50.0] * bands, direct_irradiance=[500.0] * bands, sky_radiance=[20.0] * bands,
                sun_direction=[0.6, 0.0, 0.8], rays_per_sample=rays, max_depth=4, seed=seed, owners=[owner])


def test_nearby_seeds_give_independent_estimates(backend):
    """The crown's diffuse shortwave over seeds 0..31 spreads as much as over 32 seeds far apart: the ratio of
    the two sample variances (31 and 31 degrees of freedom) lies within the 99.9 % range of its F distribution,
    about 0.3 to 3.2. Runs whose seeds only reorder the rays of one another would agree almost exactly."""
    scene, domain = backend.crown(unit_crown(1, 1))

    def diffuse(seeds):
        return np.var([backend.radiation(scene, domain, radiation_request(1, s))["groups"][0]
                       ["absorbed_sw_diffuse"][0] for s in seeds], ddof=1)

    ratio = diffuse(range(32)) / diffuse([k << 40 for k in range(1, 33)])
    assert 0.3 < ratio < 3.2, ratio


@pytest.mark.parametrize("bands, scene_bands, surface_bands", [(2, 1, 1), (1, 2, 2), (2, 3, 3)])
def test_radiation_request_must_hold_the_scene_bands(backend, bands, scene_bands, surface_bands):
    """A ground whose reflectance the transport reads with the request's band count as its stride: any other
    count than the scene's would read a neighbour's values as the ground's."""
    scene, domain = backend.crown(unit_crown(scene_bands, surface_bands))
    with pytest.raises(ValueError, match="^Turbid radiation band count must match the scene's spectral band count$"):
        backend.radiation(scene, domain, radiation_request(bands, 0, rays=4))
    groups = backend.radiation(scene, domain, radiation_request(scene_bands, 0, rays=4))["groups"]
    assert len(groups[0]["absorbed_sw_diffuse"]) == scene_bands


@pytest.mark.parametrize("bands, scene_bands, kind, sets", [(2, 1, DIFFUSE, 1), (3, 2, DIFFUSE, 1), (2, 1, RPV, 4),
                                                            (1, 2, RPV, 4)])
def test_leaf_transport_must_hold_the_scene_bands(backend, bands, scene_bands, kind, sets):
    """A ground whose optics the walk reads with n_bands as its stride, followed by another material's values:
    any other band count than the scene's would read those as the ground's. The thermal walk reads no surface
    spectra."""
    def build(scene):
        scene.set_num_bands(scene_bands)
        scene.upload_spectral_params(np.float32([0.3] * (sets * scene_bands) + [0.9] * scene_bands))
        scene.add_material(DIFFUSE, -1)
        scene.add_material(kind, 0)
        scene.add_material(DIFFUSE, sets * scene_bands)
        scene.set_optical_turbid_media([1.2], [0], [1], [0.05], [0, -1, -1])
        v, t = box((-1, -1, 0.5), (1, 1, 2.5))
        scene.add_instance(scene.add_mesh(v, NO_NORMALS, t, 0), 0.0, 0.0, 0.0)
        plane(scene, 6, 0.0, 1)
        scene.build()
        return scene

    def spectra(n_bands, **overrides):
        values = dict(n_bands=n_bands, sun_irradiance=np.full(n_bands, 500, np.float32),
                      sky_diffuse_radiance=np.full(n_bands, SKY, np.float32),
                      **{name: np.full(n_bands, 0.1, np.float32) for name in OPTICS})
        return leaf_args([(0, 0, 1.5)], [(0, 0, -1)], 1, **dict(values, **overrides))

    scene = build(backend.manager())
    with pytest.raises(RuntimeError, match="^run_turbid_leaf_rrt: material spectral parameters do not cover n_bands "
                                           "bands$"):
        backend.leaf(scene, **spectra(bands))
    thermal = backend.leaf(scene, **spectra(bands, thermal_mode=True, instance_lw_radiance=np.float32([0, 0]),
                                            instance_emissivity=np.float32([1, 1])))
    assert thermal[0].shape == (bands, 1)
    top = backend.leaf(scene, **spectra(scene_bands))[0]
    assert top.shape == (scene_bands, 1) and np.all(top > 0)
