"""Every leaf sample of a domain lies in a field owner: a lookup at each sample's own position finds the owner
on every backend and answers like the CPU field, wherever the crown stands. Far from the origin the float
grid puts some samples exactly on the crown's faces, which the sampler counts as inside."""
import numpy as np
import pytest
from turbid_residency_requests import CUBE, CUBE_TRIANGLES, random_state

CHANNELS = {"source": "temperature", "direct": "an", "diffuse": "an"}
CONFIG = dict(quality="standard", sample_budget=256, seed=7, orientation_theta_bins=4, orientation_phi_bins=8,
              max_samples_per_leaf_cell=8)
SIZE = 0.0625  # 64 float steps at 1e4 m: a few percent of the samples land on a face
QUARTER_TURN = [[0, -1, 0], [1, 0, 0], [0, 0, 1]]

# (linear part, translation, closed orientation, whether samples land exactly on a face)
PLACEMENTS = {
    "origin": (np.eye(3) * SIZE, (0, 0, 0), 1, False),
    "1e4 m": (np.eye(3) * SIZE, (1e4, 1e4, 1e4), 1, True),
    "1e4 m negative": (np.eye(3) * SIZE, (-1e4, -1e4, -1e4 - SIZE), 1, True),
    "quarter turn, scaled": (np.array(QUARTER_TURN) * [SIZE, 2 * SIZE, SIZE / 2], (1e4, -1e4, 1e4), 1, True),
    "mirrored": (np.diag([-SIZE, SIZE, 2 * SIZE]), (-1e4, 1e4, 1e4), -1, True),
}


def crown_request(linear, translation, orientation):
    transform = np.zeros((3, 4))
    transform[:, :3], transform[:, 3] = linear, translation
    world = CUBE.astype(np.float64) @ np.asarray(linear, np.float64).T + translation
    component = dict(instance_id=1, component_id=2, medium_id=3, geometry_id=4, bounds_min=world.min(0).tolist(),
                     bounds_max=world.max(0).tolist(), leaf_area_density=1.0, leaf_length=0.01, leaf_width=0.005,
                     leaf_angle_distribution="spherical", object_to_world=transform.reshape(12).tolist(),
                     closed_orientation=orientation)
    return dict(vertices=CUBE, triangles=CUBE_TRIANGLES, components=[component], domain_key=1)


def build_on_cpu(vora, cpu, request):
    return vora._build_turbid_domains_embree(cpu, [dict(request=request, config=CONFIG)])[0]["domain_id"]


@pytest.fixture(params=["embree", "vulkan", "optix"])
def backend(request, vora):
    """(name, scene manager, domain build of one request on it)."""
    if request.param == "embree":
        scene = vora.EmbreeSceneManager()
        return "embree", scene, lambda r: build_on_cpu(vora, scene, r)
    if request.param == "vulkan":
        context = request.getfixturevalue("vulkan_context")
        shaders = request.getfixturevalue("shader_dir")
        scene = vora.VulkanSceneManager(context, str(shaders / "trace_closest.spv"))
        artifact = str(shaders / "turbid_sampling.spv")
    else:
        context = vora.OptiXContext()
        scene = vora.SceneManager(context)
        artifact = str(request.getfixturevalue("ptx_dir") / "turbid_sampling.ptx")
    build = getattr(vora, f"_build_turbid_domains_{request.param}")
    return request.param, scene, lambda r: build(context, scene, artifact, [dict(request=r, config=CONFIG)])[
        0]["domain_id"]


def sample_lookups(vora, name, scene, domain):
    """The field of a random state over the domain, looked up at each sample with its own normal."""
    samples = getattr(vora, f"_debug_turbid_domain_samples_{name}")(scene, domain)
    state = getattr(vora, f"_build_turbid_state_{name}")(scene, domain, random_state(len(samples["sample_id"])))
    field = getattr(vora, f"_build_turbid_field_{name}")(scene, state, CHANNELS, 1 << 24)
    lookup = getattr(vora, f"_lookup_turbid_field_{name}")
    position, normal = samples["position"].astype(np.float32), samples["normal"].astype(np.float32)
    return position, {kind: lookup(scene, field, position, normal, kind) for kind in ("source", "direct")}


@pytest.mark.parametrize("placement", PLACEMENTS)
def test_every_sample_finds_its_owner_and_answers_like_the_cpu(vora, backend, placement):
    linear, translation, orientation, on_faces = PLACEMENTS[placement]
    request = crown_request(linear, translation, orientation)
    name, scene, build = backend
    position, answers = sample_lookups(vora, name, scene, build(request))
    lo, hi = (np.float32(request["components"][0][k]) for k in ("bounds_min", "bounds_max"))
    assert np.any((position == lo) | (position == hi), axis=1).any() == on_faces
    cpu = vora.EmbreeSceneManager()
    cpu_position, expected = sample_lookups(vora, "embree", cpu, build_on_cpu(vora, cpu, request))
    assert np.array_equal(position, cpu_position)
    for kind, answer in answers.items():
        np.testing.assert_allclose(answer["values"], expected[kind]["values"], rtol=2e-5, err_msg=kind)
        assert np.array_equal(answer["matched_depth"], expected[kind]["matched_depth"])
        assert np.array_equal(answer["fallback_depth"], expected[kind]["fallback_depth"])
    assert expected["source"]["matched_depth"].max() > 0  # the crown splits below its root
