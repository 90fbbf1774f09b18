"""The Vulkan scene hands its triangles and instances to the driver in a spatial order of its own; every id a
caller sees, and every result, stays that of the caller's order.

A canopy of randomly placed one-triangle leaves (one mesh) and of instanced square leaves is built twice: with
its leaves in the order they were made and shuffled (the leaf triangles and the leaf instances both). Both
orders give the driver the same hierarchy, so hits, images and tallies agree bit for bit once the shuffle is
undone, and the shuffled scene agrees with the CPU, which builds its own."""
import numpy as np
import pytest

DIFFUSE, THIN_LEAF = 0, 13
LEAVES, SQUARES = 150, 24
SQUARE = np.float32([[-0.5, -0.5, 0], [0.5, -0.5, 0], [0.5, 0.5, 0], [-0.5, 0.5, 0]])
UP = np.tile(np.float32([0, 0, 1]), (4, 1))
QUAD = np.int32([[0, 1, 2], [0, 2, 3]])


def leaves(rng):
    """LEAVES one-triangle leaves, each with its own three vertices and its face normal at them."""
    corners = rng.uniform([0.3, 0.3, 0.5], [3.7, 3.7, 2.0], (LEAVES, 1, 3)) + rng.normal(0, 0.12, (LEAVES, 3, 3))
    normal = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
    normal /= np.linalg.norm(normal, axis=1, keepdims=True)
    return np.float32(corners), np.float32(normal)


def squares(rng, geo):
    transforms = []
    for _ in range(SQUARES):
        q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        transforms.append(geo.affine(q * 0.3, rng.uniform([0.3, 0.3, 0.5], [3.7, 3.7, 2.0])))
    return np.stack(transforms)


class Canopy:
    """Ground (instance 0, triangles 0-1), the leaf mesh (instance 1), then the square leaves (instances 2...).
    `tri[j]` is the made leaf that shuffled triangle j holds, `inst[k]` the made square of shuffled square k."""

    def __init__(self, geo):
        rng = np.random.default_rng(5)
        self.corners, self.normals = leaves(rng)
        self.transforms = squares(rng, geo)
        self.tri = rng.permutation(LEAVES)
        self.inst = rng.permutation(SQUARES)

    def build(self, scene, shuffled):
        tri = self.tri if shuffled else np.arange(LEAVES)
        inst = self.inst if shuffled else np.arange(SQUARES)
        scene.set_num_bands(1)
        scene.upload_spectral_params(np.float32([0.2, 0.45, 0.1, 0.35, 1000.0, 60.0]))
        scene.add_material(DIFFUSE, 0)
        scene.add_material(THIN_LEAF, 1, [0.05, 0.05])
        scene.set_emitter(0, np.float32([0.3, 0.2, 0.93]) / np.float32(np.linalg.norm([0.3, 0.2, 0.93])), 4)
        scene.set_sky(5)
        ground = scene.add_mesh(np.float32(SQUARE * 4 + [2, 2, 0]), UP, QUAD, 0)
        scene.add_instance(ground, 0.0, 0.0, 0.0, 1.0)
        corners = self.corners[tri].reshape(-1, 3)
        leaf = scene.add_mesh(corners, np.repeat(self.normals[tri], 3, axis=0),
                              np.arange(3 * LEAVES, dtype=np.int32).reshape(-1, 3), 1)
        scene.add_instance(leaf, 0.0, 0.0, 0.0, 1.0)
        square = scene.add_mesh(SQUARE, UP, QUAD, 1)
        scene.add_instances_xform(square, self.transforms[inst])
        scene.build()
        cam = np.float32([1, 0, 0, 2, 0, 1, 0, 2, 0, 0, 1, 10, 0, 0, 0, 1])
        scene.set_sensor(0, 16, 16, 4.0, 4.0, cam)
        return scene

    def unshuffle_primitives(self):
        """Global primitive of the made scene for each global primitive of the shuffled one."""
        squares = 2 + LEAVES + 2 * np.repeat(self.inst, 2) + np.tile([0, 1], SQUARES)
        return np.concatenate([[0, 1], 2 + self.tri, squares])

    def unshuffle_instances(self):
        return np.concatenate([[0, 1], 2 + self.inst])


@pytest.fixture(scope="module")
def canopy(geo):
    return Canopy(geo)


@pytest.fixture
def scenes(vora, vulkan_context, trace_shader, canopy):
    """The made and the shuffled canopy on the Vulkan device, and the shuffled one on the CPU."""
    def vulkan(shuffled):
        return canopy.build(vora.VulkanSceneManager(vulkan_context, trace_shader), shuffled)
    return vulkan(False), vulkan(True), canopy.build(vora.EmbreeSceneManager(), True)


def rays(n=3000):
    """Rays from around the canopy towards points inside it."""
    rng = np.random.default_rng(17)
    origins = rng.uniform([-0.5, -0.5, -0.5], [4.5, 4.5, 3.0], (n, 3))
    targets = rng.uniform([0.3, 0.3, 0.5], [3.7, 3.7, 2.0], (n, 3))
    return origins.astype(np.float32), (targets - origins).astype(np.float32)


def assert_same_hits(made, shuffled, cpu, canopy, unshuffled=True):
    """Shuffled Vulkan hits carry the CPU's ids; undone, the shuffle gives the made scene's hits bit for bit."""
    hit = cpu["hit"]
    assert hit.sum() > 1500
    np.testing.assert_array_equal(shuffled["hit"], hit)
    for key in ("instance_id", "primitive_id", "global_primitive_id", "material_id"):
        np.testing.assert_array_equal(shuffled[key][hit], cpu[key][hit], err_msg=key)
    np.testing.assert_allclose(shuffled["t"][hit], cpu["t"][hit], rtol=1e-5, atol=1e-6)
    if not unshuffled:
        return
    np.testing.assert_array_equal(canopy.unshuffle_primitives()[shuffled["global_primitive_id"][hit]],
                                  made["global_primitive_id"][hit])
    np.testing.assert_array_equal(canopy.unshuffle_instances()[shuffled["instance_id"][hit]],
                                  made["instance_id"][hit])
    for key in ("t", "normal", "geometric_normal", "is_back_face", "material_id"):
        np.testing.assert_array_equal(shuffled[key], made[key], err_msg=key)


def test_shuffled_leaves_hit_with_the_callers_ids(scenes, canopy):
    made, shuffled, cpu = scenes
    assert_same_hits(*(s.trace_closest(*rays()) for s in scenes), canopy)
    # The scene's own records stay in the caller's order.
    for query in ("get_instance_primitive_offsets", "get_primitive_mat_ids", "get_primitive_areas"):
        np.testing.assert_array_equal(getattr(shuffled, query)(), getattr(cpu, query)(), err_msg=query)


@pytest.mark.parametrize("rebuild", ["refit", "reuse", "added mesh"])
def test_rebuilds_keep_the_callers_ids(geo, scenes, canopy, rebuild):
    _, shuffled, cpu = scenes
    for s in (shuffled, cpu):
        if rebuild == "refit":
            s.update_instance_transform(2, geo.affine(np.eye(3) * 0.4, (2.0, 2.0, 2.5)))
        elif rebuild == "reuse":
            s.clear_for_reuse()
        else:
            s.add_instance(s.add_mesh(SQUARE, UP, QUAD[::-1], 0), 2.0, 2.0, 2.2, 0.8)
    shuffled.build_reuse_gas() if rebuild == "reuse" else shuffled.refit_instances()
    cpu.build()  # the reference: a whole new build
    assert_same_hits(None, shuffled.trace_closest(*rays()), cpu.trace_closest(*rays()), canopy, unshuffled=False)


def test_images_and_tallies_do_not_see_the_shuffle(vora, scenes, canopy):
    made, shuffled, cpu = scenes
    images = [s.simulate_backward(4, 4, ("radiance", "standard_error")) for s in (made, shuffled)]
    np.testing.assert_array_equal(images[1]["payload"], images[0]["payload"])
    reference = vora.simulate_cpu(cpu, 4, 4, None, ("radiance", "standard_error"))
    bound = 4 * np.hypot(reference["standard_error"], images[1]["standard_error"]) + 1e-5 * reference["payload"]
    assert np.all(np.abs(images[1]["payload"] - reference["payload"]) <= bound + 1e-6)

    n, heights = 20000, np.float32([0.0, 1.0, 2.5])
    forward = [s.simulate_forward_radiation(2, 2, heights, n, 1, per_leaf=True, terrain_instance_id=0)
               for s in (made, shuffled)]
    for key in ("grid", "terrain", "escaped", "incident"):
        np.testing.assert_array_equal(forward[1][key], forward[0][key], err_msg=key)
    np.testing.assert_array_equal(forward[1]["leaf"], forward[0]["leaf"][canopy.unshuffle_primitives()])
    # Both backends walk the same photons with the same random streams: every tally agrees to float rounding.
    cpu_forward = vora.simulate_forward_cpu(cpu, 2, 2, heights, n, 1, per_leaf=True, terrain_instance_id=0)
    assert np.count_nonzero(cpu_forward["leaf"][2:]) > LEAVES
    for key in ("leaf", "grid", "terrain"):
        np.testing.assert_allclose(forward[1][key], cpu_forward[key], rtol=1e-5, atol=1e-6 * cpu_forward[key].max(),
                                   err_msg=key)
