"""Joint thermo-physiology on the Vulkan and OptiX backends against the CPU stage, on scenes where a turbid
crown, mesh faces and terrain exchange longwave.

The crown is the unit cube filled with leaves (one owner, the same resident samples on every backend). Beside
it stands a wall of 32 mesh faces facing it; below it lies a terrain grid of 32 faces. Each GPU scene lists its
instances in the reverse order of the CPU scene, so every face has another primitive index there and draws
independent random streams; the crown's samples keep theirs.

Standard errors, each from what a ray can carry:
- a face or sample ray collects at most one emission per step, so its radiance lies in [0, depth L_max]; by
  Popoviciu's bound a mean over N rays of S samples has a standard error of at most pi depth L_max / (2 sqrt(S N))
  per side;
- the wall's faces are compared in pairs: a face's difference between the backends is noise of mean zero,
  independent from face to face, so the spread of the differences gives the standard error of their mean.
With the sources fixed, every ray's radiance is a sum of source radiances with weights that do not depend on
them (the walk chooses its steps from the optics alone), so an element's absorbed longwave is affine in the
emission sigma T^4 of any one source: its slope counts the rays' visits to that source.
"""
import math
import os
import pathlib
from dataclasses import dataclass

import numpy as np
import pytest

import joint_requests as jr
from turbid_residency_requests import CUBE, CUBE_TRIANGLES, config, crown_request
from turbid_shapes import box, grid

SIGMA = 5.670374419e-8
NONE = 2**32 - 1
NO_NORMALS = np.zeros((0, 3), np.float32)
CROWN, MESH, TERRAIN = 1, 0, 2
SKY = 100.0  # W m-2 sr-1
TA = 298.0
BUDGET = 32  # crown samples


# A wall 0.25 m beside the crown's +x side, facing it, and a terrain 0.25 m below it.
MESHES = {"wall": grid((1.25, 1.5, 0.0), (0.0, -2.0, 0.0), (0.0, 0.0, 1.5)),
          "ground": grid((-2.5, -2.5, -0.25), (6.0, 0.0, 0.0), (0.0, 6.0, 0.0))}


@dataclass
class Layout:
    """Where the crown and each mesh landed in one scene."""
    crown_instance: int
    offsets: dict

    def faces(self, name):
        first = self.offsets[name]
        return list(range(first, first + len(MESHES[name][1])))


def build(scene, names, reverse, placed):
    scene.add_material(0, 0)
    scene.add_material(0, 0)
    scene.set_optical_turbid_media([1.0], [0], [1], [0.05], [-1, 0])
    parts = [("crown", (CUBE, CUBE_TRIANGLES.astype(np.int32), 1))]
    parts += [(name, MESHES[name] + (0,)) for name in names]
    if reverse:
        parts.reverse()
    offsets, first, crown = {}, 0, None
    for instance, (name, (vertices, triangles, material)) in enumerate(parts):
        scene.add_instance(scene.add_mesh(vertices, NO_NORMALS, triangles, material), *placed)
        offsets[name] = first
        first += len(triangles)
        if name == "crown":
            crown = instance
    return Layout(crown, offsets)


@dataclass
class Backend:
    name: str          # as the stage's messages name it
    make: object       # () -> an empty scene
    execute: object    # (scene, request) -> result dict
    placed: tuple      # add_instance's placement arguments
    commit: object     # (scene, cpu scene, domain ids): the CPU domains made resident
    prepare: object = lambda scene: None  # before the build


@pytest.fixture(scope="module")
def optix_simulator(vora):
    ptx = pathlib.Path(vora.__file__).resolve().parent / "ptx"
    if not (ptx / "raygen_backward.ptx").is_file():
        if os.environ.get("CI") == "true":
            pytest.fail(f"no PTX files in {ptx}: nvcc must compile ptx/ in CI")
        pytest.skip("nvcc did not compile the ray programs on this machine")
    context = vora.OptiXContext()
    return context, vora.Simulator(context, str(ptx))


@pytest.fixture(params=["vulkan", "optix"])
def backend(request, vora, hooks):
    return make_backend(request, vora, hooks)


@pytest.fixture(params=["cpu", "vulkan", "optix"])
def any_backend(request, vora, hooks):
    return make_backend(request, vora, hooks)


def make_backend(request, vora, hooks):
    if request.param == "cpu":
        return Backend("Embree", vora.EmbreeSceneManager, vora._execute_joint_thermo_physiology_embree, (),
                       lambda scene, host, domains: None)
    if request.param == "vulkan":
        context = request.getfixturevalue("vulkan_device")
        shader = str(pathlib.Path(vora.__file__).resolve().parent / "shaders" / "trace_closest.spv")
        return Backend("Vulkan", lambda: vora.VulkanSceneManager(context, shader),
                       vora._execute_joint_thermo_physiology_vulkan, (0.0, 0.0, 0.0),
                       hooks.vulkan_commit_turbid_domains)
    context, simulator = request.getfixturevalue("optix_simulator")
    return Backend("OptiX", lambda: vora.SceneManager(context),
                   lambda scene, r: vora._execute_joint_thermo_physiology_optix(simulator, scene, r), (),
                   hooks.optix_commit_turbid_domains, lambda scene: scene.set_populate_primitive_soa(True))


@pytest.fixture
def pair(vora, backend):
    """The CPU scene and the backend's scene, reversed, with the same resident crown domain."""
    def make(names):
        cpu = vora.EmbreeSceneManager()
        host = build(cpu, names, False, ())
        cpu.build()
        gpu = backend.make()
        device = build(gpu, names, True, backend.placed)
        backend.prepare(gpu)
        gpu.build()
        domain = vora._build_turbid_domain_embree(cpu, crown_request(1), config(BUDGET))["domain_id"]
        backend.commit(gpu, cpu, [domain])
        weights = np.float64(vora._debug_turbid_domain_samples_embree(cpu, domain)["weight"])
        samples = weights.sum() ** 2 / (weights ** 2).sum()
        return cpu, gpu, domain, host, device, samples
    return make


def request(domain, layout, groups, depth, rays, dynamic=False):
    """One element per group entry, in order: the crown owner, every face of a mesh ("wall"), or the terrain
    ("ground"). groups maps the name to (temperature, emissivity); the layout places the elements."""
    codes, local, temperature, emissivity, terrain = [], [], [], [], []
    for name, (t, e) in groups.items():
        if name == "crown":
            entries = [(CROWN, 0)]
        elif name == "ground":
            entries = [(TERRAIN, 0)]
            terrain = layout.faces("ground")
        else:
            entries = [(MESH, p) for p in layout.faces(name)]
        for code, index in entries:
            codes.append(code)
            local.append(index)
            temperature.append(t)
            emissivity.append(e)
    n = len(codes)
    crown = [c == CROWN for c in codes]
    mode = 1 if dynamic else 0
    r = jr.joint_request(n, representation_codes=np.uint8(codes), mode_codes=np.uint8([mode] * n),
                         local_indices=np.uint32(local), farquhar_indices=np.uint32([NONE] * n),
                         dynamic=np.uint8([dynamic] * n), domain_ids=np.uint64([domain if c else 0 for c in crown]),
                         transport_medium_ids=np.int32([0 if c else -1 for c in crown]),
                         transport_instance_ids=np.int32([layout.crown_instance if c else -1 for c in crown]),
                         terrain_primitive_indices=np.uint32(terrain), max_depth=depth, rays_per_element=rays,
                         sky_lw_radiance=SKY, max_iterations=80, convergence_tolerance=0.01, energy_tolerance=0.5,
                         damping=0.7)
    for key in ("initial_temperature", "initial_temperature_sunlit", "initial_temperature_shaded"):
        r[key] = np.float32(temperature)
    r["emissivity"] = np.float32(emissivity)
    r["microclimate"] = dict(r["microclimate"], air_temperature=TA)
    return r


def radiance(t, e):
    return e * SIGMA * t**4 / math.pi


@dataclass
class Case:
    names: tuple      # meshes besides the crown
    varied: str       # the group whose temperature changes
    temperatures: tuple
    depth: int
    rays: int
    ground_emissivity: float = 0.95


CASES = {
    # A mesh face sees the crown's leaves; its absorbed longwave follows the crown's temperature.
    "crown beside a wall": Case(("wall",), "crown", (250.0, 298.0, 350.0), 3, 256),
    # The crown sees the terrain's own temperature, not an instance default at air temperature.
    "crown over terrain": Case(("ground",), "ground", (250.0, 298.0, 350.0), 3, 512),
    # At depth 2 a face sees the sky reflected by the ground; the crown, the ground's emissivity.
    "reflective ground at depth 2": Case(("wall", "ground"), "ground", (270.0, 330.0), 2, 512, 0.4),
}


def groups_of(case, t):
    groups = {"crown": (300.0, 0.97)}
    for name in case.names:
        groups[name] = (TA, 0.95 if name == "wall" else case.ground_emissivity)
    groups[case.varied] = (t, groups[case.varied][1])
    return groups


def views(out, groups, layout):
    """Absorbed longwave per group: the crown's, the wall faces', the terrain's, in request order."""
    values, at = {}, 0
    for name in groups:
        count = len(layout.faces(name)) if name == "wall" else 1
        values[name] = np.float64(out["absorbed_longwave"][at:at + count])
        at += count
    return values


def bound(name, groups, case, samples):
    """Popoviciu bound on the standard error of the crown's or the terrain's absorbed longwave."""
    largest = max([SKY] + [radiance(t, e) for t, e in groups.values()])
    count = samples if name == "crown" else len(MESHES["ground"][1])
    return groups[name][1] * math.sqrt(2) * math.pi * case.depth * largest / (2 * math.sqrt(count * case.rays))


def assert_close(name, expected, out, se, label):
    """Within four combined standard errors: the bound of one value, or the spread of paired face differences."""
    if name == "wall":
        d = out - expected
        assert d.mean() == pytest.approx(0.0, abs=4 * d.std(ddof=1) / math.sqrt(len(d)) + 1e-6), label
    else:
        assert out.mean() == pytest.approx(expected.mean(), abs=4 * math.sqrt(2) * se), label


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_absorbed_longwave_agrees_with_the_cpu(pair, backend, vora, case):
    """Prescribed elements, so one pass of each transport decides everything: every group's absorbed longwave
    lies within four combined standard errors of the CPU's at each temperature of the varied source, and
    follows sigma T^4 of that source with the CPU's slope."""
    cpu, gpu, domain, host, device, samples = pair(case.names)
    seen = {"cpu": [], "gpu": []}
    for t in case.temperatures:
        groups = groups_of(case, t)
        expected = vora._execute_joint_thermo_physiology_embree(cpu, request(domain, host, groups, case.depth,
                                                                              case.rays))
        out = backend.execute(gpu, request(domain, device, groups, case.depth, case.rays))
        assert expected["converged"] and out["converged"] and out["iterations"] == 1
        a, b = views(expected, groups, host), views(out, groups, device)
        for name in groups:
            if name == case.varied and name != "crown":
                continue  # a prescribed source's own value is not what varies here
            se = None if name == "wall" else bound(name, groups, case, samples)
            assert_close(name, a[name], b[name], se, (name, t))
        seen["cpu"].append(a)
        seen["gpu"].append(b)
    # Slopes against the varied source's emission, per element.
    x = np.float64([SIGMA * t**4 for t in case.temperatures])
    groups = groups_of(case, case.temperatures[0])
    for name in groups:
        if name == case.varied:
            continue
        slopes = {}
        for side, runs in seen.items():
            y = np.array([run[name] for run in runs])  # temperatures x elements
            slope = (y[-1] - y[0]) / (x[-1] - x[0])
            if len(x) > 2:  # affine: the middle run lies on the line through the outer ones
                np.testing.assert_allclose(y[1], y[0] + slope * (x[1] - x[0]), rtol=1e-4, atol=1e-3,
                                           err_msg=f"{side} {name}")
            slopes[side] = slope
        # A ray visits the varied source at most depth times and adds its emissivity / pi per visit.
        count = samples if name == "crown" else len(MESHES["ground"][1])
        se = groups[name][1] * groups[case.varied][1] * math.sqrt(2) * case.depth / (2 * math.sqrt(count * case.rays))
        assert_close(name, slopes["cpu"], slopes["gpu"], se, name)
        assert slopes["cpu"].mean() > 0.02, name  # the scene couples them at all


def test_a_converged_mixed_run_reaches_the_cpu_temperatures(pair, backend, vora):
    """A crown held at 250 K beside the wall faces and over the terrain, which solve their energy balance
    against it and against each other. The terrain's temperature moves with its absorbed longwave by at most
    dQ / (4 n e sigma T^3 + sensible_derivative), the inverse slope of its own losses, so four combined standard
    errors of the longwave bound its difference. A face's temperature also follows the terrain's, by less than
    the terrain moves (it sees it with a view factor below one): its paired differences may share that offset."""
    cpu, gpu, domain, host, device, samples = pair(("wall", "ground"))
    case = Case(("wall", "ground"), "crown", (), 3, 128)
    groups = {"crown": (250.0, 0.97), "wall": (TA, 0.95), "ground": (TA, 0.95)}

    def mixed(layout):
        r = request(domain, layout, groups, case.depth, case.rays, dynamic=True)
        n = len(r["stable_ids"])
        r["mode_codes"][0], r["dynamic"][0] = 0, 0
        r["absorbed_shortwave_sunlit"] = np.float32([0.0] + [150.0] * (n - 2) + [350.0])
        r["absorbed_shortwave_shaded"] = np.float32([0.0] + [60.0] * (n - 2) + [200.0])
        r["sensible_derivative"] = np.full(n, 8.0, np.float32)
        return r

    expected = vora._execute_joint_thermo_physiology_embree(cpu, mixed(host))
    out = backend.execute(gpu, mixed(device))
    assert expected["converged"] and out["converged"] and out["temperature"][0] == 250.0

    def temperatures(result, layout, key):
        return views(dict(absorbed_longwave=result[key]), groups, layout)

    warmest = {name: (float(max(out["temperature"].max(), expected["temperature"].max())), e)
               for name, (_, e) in groups.items()}
    loss = 4 * 2.0 * 0.95 * SIGMA * 250.0**3 + 8.0
    dq = 4 * math.sqrt(2) * bound("ground", warmest, case, samples)
    shift = abs(float(out["temperature"][-1] - expected["temperature"][-1]))
    for key in ("temperature", "temperature_sunlit", "temperature_shaded"):
        a, b = temperatures(expected, host, key), temperatures(out, device, key)
        assert b["ground"][0] == pytest.approx(a["ground"][0], abs=dq / loss + 0.05), key
        d = b["wall"] - a["wall"]
        assert d.mean() == pytest.approx(0.0, abs=4 * d.std(ddof=1) / math.sqrt(len(d)) + shift + 0.05), key


def test_a_request_without_turbid_elements_is_refused(pair, backend, vora):
    """The stage solves one resident turbid domain: mesh and terrain alone are refused, although the scene holds
    a resident crown, and nothing is committed."""
    cpu, gpu, domain, host, device, samples = pair(("wall", "ground"))
    r = request(domain, device, {"wall": (TA, 0.95), "ground": (TA, 0.95)}, 1, 4)
    message = f"^{backend.name} joint_thermo_physiology requires a resident Turbid domain. No fallback was performed.$"
    with pytest.raises(RuntimeError, match=message):
        backend.execute(gpu, r)
    # The same scene solves once the crown joins, and only then commits.
    first = backend.execute(gpu, request(domain, device, {"crown": (300.0, 0.97), "wall": (TA, 0.95)}, 1, 4))
    assert first["converged"] and first["residency"]["joint_generation"] == 1
    with pytest.raises(RuntimeError, match=message):
        backend.execute(gpu, r)
    again = backend.execute(gpu, request(domain, device, {"crown": (300.0, 0.97), "wall": (TA, 0.95)}, 1, 4))
    assert again["residency"]["joint_generation"] == 2
    assert again["residency"]["iteration_dispatches"] == 2


def test_a_face_under_a_crown_sees_its_leaves_at_depth_one(any_backend, vora):
    """A small face 1 m under a 40 m wide slab of dense leaves (optical depth 20 across it), at max_depth 1: every
    ray that reaches the slab's underside meets a leaf, whose emission ends the walk; the others and the lower
    face's rays see the sky. So the face absorbs e_w (F e_c sigma T_c^4 + (1 - F) pi L + pi L), F the view factor
    of the underside (a parallel square centred above a point), for any crown temperature T_c."""
    lo, hi = np.float32([-20, -20, 1]), np.float32([20, 20, 3])

    def build(scene):
        any_backend.prepare(scene)
        scene.add_material(0, 0)
        scene.add_material(0, 0)
        scene.set_optical_turbid_media([20.0], [0], [1], [0.05], [-1, 0])
        v, t = box(lo, hi)
        crown = scene.add_instance(scene.add_mesh(v, NO_NORMALS, t, 1), *any_backend.placed)
        face = np.float32([[-0.1, -0.1, 0], [0.1, -0.1, 0], [0.1, 0.1, 0], [-0.1, 0.1, 0]])
        scene.add_instance(scene.add_mesh(face, NO_NORMALS, np.int32([[0, 1, 2], [0, 2, 3]]), 0),
                           *any_backend.placed)
        scene.build()
        return scene, crown

    host, crown = build(vora.EmbreeSceneManager())
    domain_request = crown_request(1)
    domain_request["vertices"] = lo + CUBE * (hi - lo)
    domain_request["components"][0].update(bounds_min=lo.tolist(), bounds_max=hi.tolist(), leaf_area_density=20.0)
    domain = vora._build_turbid_domain_embree(host, domain_request, config(8))["domain_id"]
    scene = host if any_backend.name == "Embree" else build(any_backend.make())[0]
    any_backend.commit(scene, host, [domain])
    a, rays, e_w, e_c = 20.0, 256, 0.95, 0.97
    ratio = a / math.sqrt(1 + a * a)
    view = 4 / (2 * math.pi) * 2 * ratio * math.atan(ratio)
    for t_crown in (250.0, 350.0):
        r = jr.joint_request(3, representation_codes=np.uint8([CROWN, MESH, MESH]), mode_codes=np.uint8([0] * 3),
                             local_indices=np.uint32([0, 12, 13]), farquhar_indices=np.uint32([NONE] * 3),
                             dynamic=np.uint8([0] * 3), domain_ids=np.uint64([domain, 0, 0]),
                             transport_medium_ids=np.int32([0, -1, -1]),
                             transport_instance_ids=np.int32([crown, -1, -1]), max_depth=1, rays_per_element=rays,
                             sky_lw_radiance=SKY)
        for key in ("initial_temperature", "initial_temperature_sunlit", "initial_temperature_shaded"):
            r[key] = np.float32([t_crown, TA, TA])
        r["emissivity"] = np.float32([e_c, e_w, e_w])
        out = any_backend.execute(scene, r)
        crown_radiance = e_c * SIGMA * t_crown**4 / math.pi
        expected = e_w * math.pi * (view * crown_radiance + (1 - view) * SKY + SKY)
        se = e_w * math.pi * abs(crown_radiance - SKY) * math.sqrt(view * (1 - view) / rays)
        np.testing.assert_allclose(out["absorbed_longwave"][1:], expected, atol=4 * se + 1e-4 * expected,
                                   err_msg=f"crown at {t_crown} K")
