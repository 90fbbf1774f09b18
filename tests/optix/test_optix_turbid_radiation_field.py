"""The radiation-field process staged on the OptiX device against the CPU executor on the same crown."""
import math

import numpy as np
import pytest

from turbid_residency_requests import CUBE, CUBE_TRIANGLES, config, crown_request

NO_NORMALS = np.zeros((0, 3), np.float32)
SEEDS = (3, 4, 5, 6)


def crown_scene(scene, instance_tables=True, media=([1.0], [0], [1], [0.05], [0, -1])):
    """A medium-filled unit cube (instance 0) over a grey ground."""
    if instance_tables:
        scene.set_populate_primitive_soa(True)
    scene.add_material(0, -1)
    scene.add_material(0, -1, [0.2])
    scene.set_optical_turbid_media(*media)
    scene.add_instance(scene.add_mesh(CUBE, NO_NORMALS, CUBE_TRIANGLES.astype(np.int32), 0), 0.0, 0.0, 0.0)
    ground = np.float32([[-6, -6, -0.5], [6, -6, -0.5], [6, 6, -0.5], [-6, 6, -0.5]])
    scene.add_instance(scene.add_mesh(ground, NO_NORMALS, np.int32([[0, 1, 2], [0, 2, 3]]), 1), 0.0, 0.0, 0.0)
    scene.build()
    return scene


def radiation_request(seed=3, **overrides):
    owner = dict(instance_id=1, component_id=2, medium_id=3, transport_medium_id=0, transport_instance_id=0,
                 reflectance=[0.1, 0.45], back_reflectance=[0.12, 0.4], transmittance=[0.05, 0.4])
    q = dict(contract_revision=1, workflow_revision=1, wavelengths=[550.0, 800.0], band_widths=[100.0, 100.0],
             direct_irradiance=[500.0, 400.0], sky_radiance=[20.0, 10.0], sun_direction=[0.6, 0.0, 0.8],
             rays_per_sample=8, max_depth=6, seed=seed, owners=[owner])
    q.update(overrides)
    return q


class Pair:
    """The same crown and committed domain on a CPU and an OptiX scene manager."""

    def __init__(self, vora, hooks, context, simulator):
        self.vora, self.hooks, self.simulator = vora, hooks, simulator
        self.cpu = crown_scene(vora.EmbreeSceneManager())
        self.optix = crown_scene(vora.SceneManager(context))
        self.domain = vora._build_turbid_domain_embree(self.cpu, crown_request(1), config(48))["domain_id"]
        hooks.optix_commit_turbid_domains(self.optix, self.cpu, [self.domain])

    def run_cpu(self, request):
        return self.vora._execute_turbid_radiation_field_embree(self.cpu, self.domain, request)

    def run_optix(self, request):
        return self.vora._execute_turbid_radiation_field_optix(self.simulator, self.optix, self.domain, request)

    def snapshot(self):
        return (self.vora._debug_turbid_state_residency_optix(self.optix), self.hooks.gpu_live_allocations())


@pytest.fixture
def pair(vora, gpu_host, context, simulator):
    return Pair(vora, gpu_host, context, simulator)


def key_tree(value):
    if isinstance(value, dict):
        return [(k, key_tree(v)) for k, v in value.items()]
    if isinstance(value, list) and value and isinstance(value[0], dict):
        return [key_tree(v) for v in value]
    return None


def group_values(result):
    g = result["groups"][0]
    return np.concatenate([[g["p_sun"]], np.asarray(g["absorbed_sw_direct"]), np.asarray(g["absorbed_sw_diffuse"])])


def test_staged_radiation_agrees_with_the_cpu_executor(pair):
    cpu_runs, optix_runs = [], []
    for seed in SEEDS:
        cpu, optix = pair.run_cpu(radiation_request(seed)), pair.run_optix(radiation_request(seed))
        cpu_runs.append(group_values(cpu))
        optix_runs.append(group_values(optix))
        # Same streams on both backends: rounding-level agreement run by run.
        np.testing.assert_allclose(optix_runs[-1], cpu_runs[-1], rtol=1e-3, atol=1e-6)
    assert key_tree(optix) == key_tree(cpu)
    assert (optix["backend"], optix["executor"]) == ("optix", "optix.cuda.turbid_radiation")
    assert optix["state_token"]["backend"] == "optix"
    assert optix["state_token"]["executor"] == "optix.cuda.turbid_radiation"
    assert optix["state_token"]["stage"] == cpu["state_token"]["stage"] == "radiation"
    for name in ("leaf_area", "support", "instance_id", "component_id"):
        assert optix["groups"][0][name] == pytest.approx(cpu["groups"][0][name])
    (c, o) = (np.array(runs) for runs in (cpu_runs, optix_runs))
    se = np.sqrt(c.var(axis=0, ddof=1) / len(SEEDS) + o.var(axis=0, ddof=1) / len(SEEDS))
    assert np.all(c.mean(axis=0) > 0)
    assert np.all(np.abs(c.mean(axis=0) - o.mean(axis=0)) <= 4 * se + 1e-6 * np.abs(c.mean(axis=0)))
    counters = pair.vora._debug_turbid_state_residency_optix(pair.optix)
    assert counters["aggregate_download_count"] == len(SEEDS)


def test_committed_state_holds_the_staged_buffers(pair):
    token = pair.run_optix(radiation_request())["state_token"]
    view = pair.hooks.optix_turbid_state_view(pair.optix, token)
    assert view["band_count"] == 2
    n = len(pair.vora._debug_turbid_domain_samples_optix(pair.optix, pair.domain)["sample_id"])
    assert len(view["direct_spectrum"]) == len(view["diffuse_spectrum"]) == 4 * 2 * n
    groups = pair.vora._aggregate_turbid_state_optix(pair.optix, token, ["absorbed_sw_direct"], "components", None)
    assert groups["groups"][0]["fields"]["absorbed_sw_direct"]["mean"] > 0


@pytest.mark.parametrize("stage", ["state_packaging", "derived_prune_stage", "state_table_stage",
                                   "state_table_replace", "state_removal"])
def test_a_failed_commit_keeps_the_previous_state(pair, stage):
    old = pair.run_optix(radiation_request())["state_token"]
    before = pair.snapshot()
    pair.vora._set_turbid_commit_failure_optix(pair.optix, stage)
    with pytest.raises(RuntimeError, match=f"^Injected OptiX Turbid commit failure: {stage}$"):
        pair.run_optix(radiation_request(7))
    assert pair.snapshot() == before
    pair.vora._aggregate_turbid_state_optix(pair.optix, old, ["absorbed_sw_direct"], "components", None)
    new = pair.run_optix(radiation_request(7))["state_token"]
    assert (new["state_id"], new["state_revision"]) != (old["state_id"], old["state_revision"])
    with pytest.raises(ValueError, match="^Stale TurbidState token"):
        pair.vora._aggregate_turbid_state_optix(pair.optix, old, ["absorbed_sw_direct"], "components", None)


@pytest.mark.parametrize("label", ["state allocation", "convergence allocation", "direct-spectrum allocation",
                                   "diffuse-spectrum allocation"])
def test_a_failed_staging_allocation_leaves_nothing_behind(pair, label):
    old = pair.run_optix(radiation_request())["state_token"]
    before = pair.snapshot()
    for skip in range(40):  # the allocation's position among the call's allocations
        pair.hooks.gpu_inject_failure("cudaMalloc", 2, skip)
        try:
            pair.run_optix(radiation_request(9))
        except RuntimeError as error:
            if label in str(error):
                assert str(error).startswith(f"OptiX resident Turbid radiation: {label} failed: ")
                break
            continue
        finally:
            pair.hooks.gpu_clear_injected_failures()
        pytest.fail("every allocation succeeded before the staged ones")
    else:
        pytest.fail(f"no allocation failed with {label}")
    assert pair.snapshot() == before
    pair.vora._aggregate_turbid_state_optix(pair.optix, old, ["absorbed_sw_direct"], "components", None)
    assert pair.run_optix(radiation_request(9))["state_token"]["state_revision"] > 0


def test_preconditions(vora, gpu_host, context, simulator):
    cpu = crown_scene(vora.EmbreeSceneManager())
    domain = vora._build_turbid_domain_embree(cpu, crown_request(1), config(16))["domain_id"]
    plain = crown_scene(vora.SceneManager(context), instance_tables=False)
    gpu_host.optix_commit_turbid_domains(plain, cpu, [domain])
    with pytest.raises(RuntimeError, match="^OptiX Turbid radiation requires resident instance lookup tables"):
        vora._execute_turbid_radiation_field_optix(simulator, plain, domain, radiation_request())
    empty = vora.SceneManager(context)
    empty.add_material(0, -1, [0.3])
    ground = np.float32([[-6, -6, 0], [6, -6, 0], [6, 6, 0], [-6, 6, 0]])
    empty.add_instance(empty.add_mesh(ground, NO_NORMALS, np.int32([[0, 1, 2], [0, 2, 3]]), 0), 0.0, 0.0, 0.0)
    empty.build()
    gpu_host.optix_commit_turbid_domains(empty, cpu, [domain])
    with pytest.raises(RuntimeError, match="^OptiX Turbid radiation requires a built optical scene. No fallback"):
        vora._execute_turbid_radiation_field_optix(simulator, empty, domain, radiation_request())


def test_host_form_agrees_with_the_cpu_executor_sample_by_sample(pair):
    cpu, host = pair.hooks.optix_host_radiation_field(pair.simulator, pair.optix, pair.cpu, pair.domain,
                                                      radiation_request())
    for cpu_column, host_column in zip(cpu, host):
        assert len(host_column) == len(cpu_column) > 0
        np.testing.assert_allclose(host_column, cpu_column, rtol=1e-3, atol=1e-5)
    assert np.mean(host[1]) > 0


# Changes whose device copies only a build makes (media and a sun set on a built scene are copied at once).
CHANGES_BEFORE_A_BUILD = {
    "instance": lambda scene: scene.add_instance(0, 5.0, 0.0, 0.0),
    "material": lambda scene: scene.add_material(0, -1, [0.3]),
}


@pytest.mark.parametrize("change", sorted(CHANGES_BEFORE_A_BUILD))
def test_a_change_after_the_build_is_refused_until_the_next_build(pair, change):
    before = pair.snapshot()
    CHANGES_BEFORE_A_BUILD[change](pair.optix)
    assert not pair.optix.is_built()
    message = "^OptiX Turbid radiation requires a built optical scene. No fallback was performed.$"
    with pytest.raises(RuntimeError, match=message):
        pair.run_optix(radiation_request())
    with pytest.raises(RuntimeError, match=message):
        pair.hooks.optix_host_radiation_field(pair.simulator, pair.optix, pair.cpu, pair.domain, radiation_request())
    assert pair.snapshot() == before
    pair.optix.build()
    assert pair.run_optix(radiation_request())["groups"][0]["support"] > 0


def test_media_set_after_a_build_without_them_are_taken_at_once(run_child, ptx_dir):
    # As on the CPU and Vulkan: the launch reads the media set since the build, as it does after the next build.
    code = f"""
        import numpy as np, vora_gpu, _vora_testing as hooks
        import test_optix_turbid_radiation_field as t
        sim = vora_gpu.Simulator(vora_gpu.OptiXContext(), {str(ptx_dir)!r})
        cpu = t.crown_scene(vora_gpu.EmbreeSceneManager())
        domain = vora_gpu._build_turbid_domain_embree(cpu, t.crown_request(1), t.config(16))["domain_id"]
        scene = t.crown_scene(vora_gpu.SceneManager(vora_gpu.OptiXContext()), media=([], [], [], [], [-1, -1]))
        scene.set_optical_turbid_media([1.0], [0], [1], [0.05], [0, -1])
        hooks.optix_commit_turbid_domains(scene, cpu, [domain])
        run = lambda: vora_gpu._execute_turbid_radiation_field_optix(sim, scene, domain, t.radiation_request())
        support = run()["groups"][0]["support"]
        scene.build()
        report(support > 0, support == run()["groups"][0]["support"])
    """
    assert run_child(code) == ["True True"]


@pytest.mark.parametrize("seed", [(5 << 32) | 5, 1 << 31, 1])
def test_the_launch_walks_the_cpu_streams_of_the_seed(pair, seed):
    """The seed keys the walks through its mix, as on the CPU: seeds the old fold of the two 32-bit halves to 31
    bits sent to seed 0's streams walk streams of their own, the CPU's for that seed (equal up to the order of
    the device's additions)."""
    values = group_values(pair.run_optix(radiation_request(seed)))
    np.testing.assert_allclose(values, group_values(pair.run_cpu(radiation_request(seed))), rtol=1e-5)
    assert np.max(np.abs(values / group_values(pair.run_optix(radiation_request(0))) - 1)) > 1e-3
