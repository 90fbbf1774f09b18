import numpy as np
import pytest
from turbid_shapes import uv_sphere

CUBE = np.array([[x, y, z] for x in (0, 1) for y in (0, 1) for z in (0, 1)], np.float32)
CUBE_TRIANGLES = np.array([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
                           [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]], np.uint32)
DISTRIBUTIONS = ["spherical", "planophile", "erectophile", "plagiophile", "extremophile", "uniform"]


def sphere():
    """Closed unit sphere centred at (1, 1, 1): 192 triangles, enough for the host's boundary index."""
    vertices, triangles = uv_sphere(8, 12)
    return vertices + np.float32(1.0), triangles


def component(key=1, lo=0.0, hi=1.0, distribution="spherical"):
    return dict(instance_id=key, component_id=2, medium_id=key + 2, geometry_id=4, bounds_min=[lo] * 3,
                bounds_max=[hi] * 3, leaf_area_density=1.0, leaf_length=0.1, leaf_width=0.05,
                leaf_angle_distribution=distribution)


def cube_request(key=1, distribution="spherical"):
    return dict(vertices=CUBE, triangles=CUBE_TRIANGLES, components=[component(key, distribution=distribution)],
                domain_key=key)


def sphere_request(key=2):
    v, t = sphere()
    return dict(vertices=v, triangles=t, components=[component(key, 0.0, 2.0)], domain_key=key)


def config(budget, seed=7, **overrides):
    c = dict(quality="standard", sample_budget=budget, seed=seed, orientation_theta_bins=4,
             orientation_phi_bins=8, max_samples_per_leaf_cell=16)
    c.update(overrides)
    return c


@pytest.fixture(scope="session")
def sampler(turbid_sampler):
    return turbid_sampler


@pytest.fixture
def cpu(vora):
    return vora.EmbreeSceneManager()


def assert_same_samples(a, b):
    assert list(a) == list(b)
    for key, value in a.items():
        if isinstance(value, np.ndarray):
            assert value.dtype == b[key].dtype and np.array_equal(value, b[key]), key
        else:
            assert value == b[key], key


@pytest.mark.parametrize("distribution", DISTRIBUTIONS)
def test_device_samples_equal_the_host_samples(vora, vulkan_context, vk_scene, cpu, sampler, distribution):
    request = cube_request(distribution=distribution)
    device = vora._debug_turbid_samples_vulkan(vulkan_context, vk_scene, sampler, request, "standard", 11, 300)
    host = vora._debug_turbid_samples_embree(cpu, request, "standard", 11, 300)
    assert device["_execution"] == {"backend": "vulkan", "workflow": "_turbid_sampling_debug",
                                    "executor": "vulkan.slang.turbid_sampling", "native": True}
    assert_same_samples(device["payload"], host["payload"])
    normal = device["payload"]["normal"].astype(np.float64)
    assert np.allclose(np.linalg.norm(normal, axis=1), 1, atol=1e-5) and np.all(normal[:, 2] >= 0)


def test_curved_boundary_with_many_batches_gives_the_host_samples(vora, vulkan_context, vk_scene, cpu, sampler):
    # The host classifies through its boundary index, the device by the full
    # solid-angle sum: both keep the same candidates. A limit of 1000 splits
    # the run into batches of 4 x 200 candidates.
    request = sphere_request()
    device = vora._debug_turbid_samples_vulkan(vulkan_context, vk_scene, sampler, request, "preview", 5, 200, 1000)
    host = vora._debug_turbid_samples_embree(cpu, request, "preview", 5, 200, 1000)
    assert_same_samples(device["payload"], host["payload"])
    assert device["payload"]["candidates_tested"].tolist() == [800]
    radius = np.linalg.norm(device["payload"]["position"] - 1.0, axis=1)
    assert radius.max() <= 1.0


def test_inward_wound_boundary_gives_the_host_samples(vora, vulkan_context, vk_scene, cpu, sampler):
    # Wound inward the boundary's solid angle sums to -4 pi inside: closed orientation -1.
    request = dict(cube_request(), triangles=CUBE_TRIANGLES[:, ::-1].copy())
    request["components"] = [dict(request["components"][0], closed_orientation=-1)]
    device = vora._debug_turbid_samples_vulkan(vulkan_context, vk_scene, sampler, request, "standard", 2, 50)
    host = vora._debug_turbid_samples_embree(cpu, request, "standard", 2, 50)
    assert_same_samples(device["payload"], host["payload"])
    assert len(device["payload"]["sample_id"]) == 50


def test_whole_batch_counts_as_tested(vora, vulkan_context, vk_scene, sampler):
    # Every candidate of the unit cube's box is inside: the first batch of 64 fills a budget of 16.
    out = vora._debug_turbid_samples_vulkan(vulkan_context, vk_scene, sampler, cube_request(), "standard", 3, 16, 100)
    assert out["payload"]["candidates_tested"].tolist() == [64]
    assert out["payload"]["owner_offsets"].tolist() == [0, 16]


def test_low_acceptance_within_the_limit_fails(vora, vulkan_context, vk_scene, sampler):
    # The sphere fills about half its box: 100 candidates cannot yield 100 samples.
    with pytest.raises(RuntimeError, match="^Turbid boundary acceptance was too low for the checked candidate "
                                           "limit. No fallback was performed.$"):
        vora._debug_turbid_samples_vulkan(vulkan_context, vk_scene, sampler, sphere_request(), "preview", 3, 100, 150)


@pytest.mark.parametrize("content, message", [
    (None, "^Vulkan Turbid sampling shader is missing: {}. No fallback was performed.$"),
    (b"\x00\x00\x00\x00" * 6, "^Vulkan Turbid sampling shader is invalid: {}. No fallback was performed.$"),
    (b"\x03\x02\x23\x07" * 4, "^Vulkan Turbid sampling shader is invalid: {}. No fallback was performed.$"),
    (b"\x03\x02\x23\x07" * 6 + b"\x00", "^Vulkan Turbid sampling shader is invalid: {}. No fallback was performed.$"),
])
def test_sampling_shader_file_is_checked(vora, vulkan_context, vk_scene, tmp_path, content, message):
    path = tmp_path / "sampling.spv"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(RuntimeError, match=message.format(str(path).replace(".", r"\."))):
        vora._debug_turbid_samples_vulkan(vulkan_context, vk_scene, str(path), cube_request(), "standard", 3, 16)


def test_domain_builds_and_extensions_on_the_device_equal_the_host(vora, vulkan_context, vk_scene, cpu, sampler):
    device = vora._build_turbid_domain_vulkan(vulkan_context, vk_scene, sampler, cube_request(), config(40))
    host = vora._build_turbid_domain_embree(cpu, cube_request(), config(40))
    assert device["backend"] == "vulkan" and device["residency"] == "vulkan.buffer.device_resident"
    assert device["executor"] == "vulkan.slang.turbid_domain"
    drop = ("domain_id", "backend", "executor", "residency")
    assert {k: v for k, v in device.items() if k not in drop} == {k: v for k, v in host.items() if k not in drop}
    ids = (device["domain_id"], host["domain_id"])
    device = vora._extend_turbid_samples_vulkan(vulkan_context, vk_scene, sampler, ids[0], config(90))
    host = vora._extend_turbid_samples_embree(cpu, ids[1], config(90))
    assert device["resident_sample_budget"] == host["resident_sample_budget"] == 90
    assert device["extension_count"] == host["extension_count"] == 1
    assert_same_samples(vora._debug_turbid_domain_samples_vulkan(vk_scene, ids[0]),
                        vora._debug_turbid_domain_samples_embree(cpu, ids[1]))
    residency = vora._debug_turbid_residency_vulkan(vk_scene)
    assert [row["domain_id"] for row in residency["domains"]] == [ids[0]]
    assert residency["counters"]["commit_count"] == 2


def test_batch_build_on_the_device_equals_the_host(vora, vulkan_context, vk_scene, cpu, sampler):
    descriptions = [dict(request=cube_request(1), config=config(24)), dict(request=sphere_request(2), config=config(24))]
    device = vora._build_turbid_domains_vulkan(vulkan_context, vk_scene, sampler, descriptions)
    host = vora._build_turbid_domains_embree(cpu, descriptions)
    assert [d["sample_count"] for d in device] == [d["sample_count"] for d in host] == [24, 24]
    for d, h in zip(device, host):
        assert_same_samples(vora._debug_turbid_domain_samples_vulkan(vk_scene, d["domain_id"]),
                            vora._debug_turbid_domain_samples_embree(cpu, h["domain_id"]))
    assert_same_samples(vora._debug_turbid_scene_relations_vulkan(vk_scene),
                        vora._debug_turbid_scene_relations_embree(cpu))


@pytest.mark.parametrize("stage", ["packaging", "derived_prune_stage", "allocation:1", "allocation:2", "upload:1",
                                   "upload:2", "table_stage", "table_replace", "removal"])
def test_failed_device_build_keeps_the_committed_domains(vora, vulkan_context, vk_scene, sampler, stage):
    first = vora._build_turbid_domain_vulkan(vulkan_context, vk_scene, sampler, cube_request(1), config(8))
    before = vora._debug_turbid_residency_vulkan(vk_scene)
    samples = vora._debug_turbid_domain_samples_vulkan(vk_scene, first["domain_id"])
    vora._set_turbid_commit_failure_vulkan(vk_scene, stage)
    with pytest.raises(RuntimeError, match=f"^Injected Vulkan Turbid commit failure: {stage}$"):
        vora._build_turbid_domain_vulkan(vulkan_context, vk_scene, sampler, cube_request(3), config(8))
    assert vora._debug_turbid_residency_vulkan(vk_scene) == before
    assert_same_samples(vora._debug_turbid_domain_samples_vulkan(vk_scene, first["domain_id"]), samples)
    second = vora._build_turbid_domain_vulkan(vulkan_context, vk_scene, sampler, cube_request(3), config(8))
    rows = vora._debug_turbid_residency_vulkan(vk_scene)["domains"]
    assert [row["domain_id"] for row in rows] == [first["domain_id"], second["domain_id"]]


def test_failed_sampling_run_commits_nothing(vora, vulkan_context, vk_scene, sampler, tmp_path):
    domain = vora._build_turbid_domain_vulkan(vulkan_context, vk_scene, sampler, cube_request(1), config(8))
    before = vora._debug_turbid_residency_vulkan(vk_scene)
    invalid = tmp_path / "invalid.spv"
    invalid.write_bytes(b"\x00" * 24)
    with pytest.raises(RuntimeError, match="is missing"):
        vora._build_turbid_domain_vulkan(vulkan_context, vk_scene, "/nonexistent.spv", cube_request(3), config(8))
    with pytest.raises(RuntimeError, match="is invalid"):
        vora._extend_turbid_samples_vulkan(vulkan_context, vk_scene, str(invalid), domain["domain_id"], config(16))
    assert vora._debug_turbid_residency_vulkan(vk_scene) == before
    assert vora._turbid_domain_revisions_vulkan(vk_scene, domain["domain_id"]) == domain
