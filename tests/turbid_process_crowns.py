"""A turbid crown on a CPU and an OptiX manager for the OptiX process tests: the same medium-filled unit
cube on both, one domain sampled on the CPU and committed to the device, and one CPU radiation state
committed to the device as a resident state."""
import numpy as np
import pytest

from turbid_residency_requests import CUBE, CUBE_TRIANGLES, config

NO_NORMALS = np.zeros((0, 3), np.float32)
COMMIT_STAGES = ["derived_prune_stage", "state_table_stage", "state_table_replace", "state_removal",
                 "state_packaging"]


def medium_cube(scene, tables=True):
    if tables:
        scene.set_populate_primitive_soa(True)  # the process build's instance lookup tables
    scene.add_material(0, 0)
    scene.set_optical_turbid_media([1.0], [0], [1], [0.05], [0])
    scene.add_instance(scene.add_mesh(CUBE, NO_NORMALS, CUBE_TRIANGLES, 0), 0.0, 0.0, 0.0)
    scene.build()


def radiation_request(owner_keys, irradiance=(500.0, 400.0), sky=(20.0, 10.0)):
    """Two bands over owners given as (component_id, medium_id) of instance 1."""
    owners = [dict(instance_id=1, component_id=c, medium_id=m, transport_medium_id=0, transport_instance_id=0,
                   reflectance=[0.1, 0.4], back_reflectance=[0.15, 0.4], transmittance=[0.05, 0.3])
              for c, m in owner_keys]
    return dict(contract_revision=1, workflow_revision=1, wavelengths=[550.0, 800.0], band_widths=[100.0] * 2,
                direct_irradiance=list(irradiance), sky_radiance=list(sky), sun_direction=[0.6, 0.0, 0.8],
                rays_per_sample=8, max_depth=4, seed=3, owners=owners)


def plant(**overrides):
    o = dict(vcmax25=60.0, jmax25=100.0, rd25=1.0, ball_berry_slope=9.0, ball_berry_intercept=0.01,
             quantum_yield=0.03, active=1, fluorescent=1, temperature_sunlit=300.0, temperature_shaded=298.0,
             co2=400.0, relative_humidity=0.6)
    o.update(overrides)
    return o


def physiology_request(token, second=None, max_iterations=50, workflow_revision=1):
    """Static physiology of the two owners (2, 3) and (5, 6); `second` overrides the second one's plant."""
    owners = [dict(plant(), instance_id=1, component_id=2, medium_id=3),
              dict(plant(**(second or {})), instance_id=1, component_id=5, medium_id=6)]
    return dict(contract_revision=1, workflow_revision=workflow_revision, radiation_token=token,
                max_iterations=max_iterations, tolerance=0.01, owners=owners)


class Crown:
    """The domain of `domain_request` (budget samples) on both managers and one radiation state on both."""

    def __init__(self, vora, hooks, context, domain_request, owner_keys, budget, tables=True):
        self.vora, self.hooks = vora, hooks
        self.cpu = vora.EmbreeSceneManager()
        medium_cube(self.cpu)
        self.scene = vora.SceneManager(context)
        medium_cube(self.scene, tables)
        self.domain = vora._build_turbid_domain_embree(self.cpu, domain_request, config(budget))["domain_id"]
        hooks.optix_commit_turbid_domains(self.scene, self.cpu, [self.domain])
        self.host_radiation = vora._execute_turbid_radiation_field_embree(
            self.cpu, self.domain, radiation_request(owner_keys))["state_token"]
        self.radiation = hooks.optix_commit_cpu_radiation_state(self.scene, self.cpu, self.host_radiation)

    def residency(self):
        return self.vora._debug_turbid_state_residency_optix(self.scene)

    def reduced(self, token):
        return self.vora._aggregate_turbid_state_optix(self.scene, token, ["apar"], "components", None)["groups"]


def assert_scene_refusals(bare, run, process):
    """`run(crown)` on a crown built without the process build's lookup tables, then on one left unbuilt."""
    with pytest.raises(RuntimeError, match=f"^OptiX Turbid {process} requires resident instance lookup tables "
                                           "prepared by the process scene build. No fallback was performed.$"):
        run(bare)
    bare.scene.add_instance(0, 0.0, 0.0, 3.0)  # leaves the scene to be built again
    with pytest.raises(RuntimeError, match=f"^OptiX Turbid {process} requires a built optical scene. "
                                           "No fallback was performed.$"):
        run(bare)


def assert_device_failure_leaves_no_trace(crown, gpu_host, run, call, skip, message):
    """The host layer's `call` fails after `skip` good ones while `run()` stages and commits: the error names the
    step, the manager and the host layer's live allocations are as before, and the next call succeeds."""
    before, live = crown.residency(), gpu_host.gpu_live_allocations()
    gpu_host.gpu_inject_failure(call, 2, skip)
    with pytest.raises(RuntimeError, match=message):
        run()
    gpu_host.gpu_clear_injected_failures()
    assert crown.residency() == before
    assert gpu_host.gpu_live_allocations() == live
    run()
