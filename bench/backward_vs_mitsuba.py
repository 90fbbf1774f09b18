"""Backward renderer against Mitsuba 3: time to equal error on five vegetation scenes.

Each row of ROWS is one scene, described once (meshes, placements, materials,
sun, sky, camera) and handed to both renderers:

1. transmitting canopy: about 7,400 random leaf triangles (reflectance =
   transmittance = 0.45) at leaf area index 2 on a 10 m square, over a ground
   (reflectance 0.2) of four times its area; sun only; orthographic nadir view of
   the canopy;
2. the same under a uniform sky besides the sun;
3. periodic canopy: the canopy on its own ground square, tiled by vora
   (set_repetitive) and by Mitsuba as explicit copies around the viewed tile;
4. forest: one tree (trunk and a crown of leaf triangles) placed a few hundred
   times by rotation, scale and translation over a ground, sun and sky,
   perspective view; vora traces the instances, Mitsuba by default their
   triangles placed in the world (its instances trace many times slower;
   --mitsuba-instances gives it those);
5. reflecting leaves (two-sided Lambertian 0.45) in the scene of row 1.

For each row the renderers run on all cores, alternated round by round. A round's
time and mean per-pixel variance of the image give the time to equal error; the
ratio vora / Mitsuba of those is printed (below 1: vora is faster). vora's
variance comes from its standard-error image, Mitsuba's from independent renders
with different seeds. The image means have to agree within 4 combined standard
errors (z), the means of 4 x 4 image blocks show that the cameras agree.

Then vora's thread scaling on rows 1 and 4: the time of a render on one worker
over that on 8, and the processor time they take (on a shared machine the
speed-up shows the share of it this process got; the processor time, what the
workers lose to running together). Beside it the machine's own figure: 8
processes of plain arithmetic at once against one alone, the best any renderer
can show here.

Mitsuba is a benchmark-only dependency (bench/requirements.txt); its LLVM
variants need Debian's libLLVM, found below or given by DRJIT_LIBLLVM_PATH.
"""

import argparse
import glob
import math
import os
import re
import statistics
import time
from dataclasses import dataclass

# The bench makes no use of numpy's BLAS threads; started, they spin beside
# whichever renderer runs.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import vora_gpu  # noqa: E402

try:
    import _vora_testing as hooks  # renders with a given worker count
except ImportError:
    hooks = None

DIFFUSE, THIN_LEAF = 0, 13
TILE = 10.0
SUN = 1.0           # sun irradiance
SKY = 0.1           # uniform sky radiance
GROUND_REFLECTANCE = 0.2
LEAF = 0.45         # leaf reflectance, and transmittance of transmitting leaves


# ---------------------------------------------------------------- scene description

@dataclass
class Material:
    reflectance: float
    transmittance: float = 0.0  # > 0: thin leaf, else two-sided Lambertian


@dataclass
class Mesh:
    vertices: np.ndarray  # (n, 3)
    faces: np.ndarray     # (m, 3)
    material: Material


@dataclass
class Placement:
    """Meshes placed together: as they are (xforms None) or once per row-major 3 x 4 transform."""
    meshes: list
    xforms: np.ndarray = None


@dataclass
class Camera:
    eye: tuple
    target: tuple
    up: tuple
    width: int
    height: int
    extent: tuple = None  # orthographic: the viewed width and height
    fov: float = None     # perspective: full vertical angle in degrees


@dataclass
class Scene:
    placements: list
    camera: Camera
    sun_zenith: float = 30.0
    sky: float = 0.0
    # Periodic tiling of [0, TILE]^2: vora repeats it this many times, Mitsuba
    # holds (2 copies + 1)^2 explicit tiles.
    repetitions: int = 0
    copies: int = 0

    def sun_direction(self):
        t = math.radians(self.sun_zenith)
        return np.array([math.sin(t), 0.0, math.cos(t)])


def look_at(eye, target, up):
    """Camera frame: right, down (increasing image rows in both renderers) and forward."""
    forward = np.subtract(target, eye, dtype=float)
    forward /= np.linalg.norm(forward)
    right = np.cross(forward, up)
    right /= np.linalg.norm(right)
    return right, np.cross(forward, right), forward


def square(x0, y0, size):
    vertices = np.array([[x0, y0, 0], [x0 + size, y0, 0], [x0 + size, y0 + size, 0], [x0, y0 + size, 0]], float)
    return vertices, np.array([[0, 1, 2], [0, 2, 3]])


def random_leaves(rng, centers, leaf_area):
    """Equilateral leaf triangles of the given area around the centers, facing every way."""
    n = len(centers)
    side = math.sqrt(4.0 * leaf_area / math.sqrt(3.0))
    angles = (0.0, 2 * math.pi / 3, 4 * math.pi / 3)
    local = side / math.sqrt(3.0) * np.array([[math.cos(a), math.sin(a)] for a in angles])
    normals = rng.normal(size=(n, 3))
    normals /= np.linalg.norm(normals, axis=1, keepdims=True)
    helper = np.where(np.abs(normals[:, :1]) < 0.9, [[1.0, 0.0, 0.0]], [[0.0, 1.0, 0.0]])
    u = np.cross(normals, helper)
    u /= np.linalg.norm(u, axis=1, keepdims=True)
    v = np.cross(normals, u)
    spin = rng.uniform(0, 2 * math.pi, n)
    a = np.cos(spin)[:, None] * u + np.sin(spin)[:, None] * v
    b = np.cross(normals, a)
    vertices = centers[:, None, :] + local[None, :, 0:1] * a[:, None, :] + local[None, :, 1:2] * b[:, None, :]
    return vertices.reshape(-1, 3), np.arange(3 * n).reshape(-1, 3)


def canopy(leaf, seed=1, lai=2.0, count=7400, inside=False):
    """Leaves filling [0, TILE]^2 between 0.5 and 2.5 m at the given leaf area index; all
    within the square when inside is set."""
    rng = np.random.default_rng(seed)
    area = lai * TILE * TILE / count
    margin = math.sqrt(4.0 * area / math.sqrt(3.0)) / math.sqrt(3.0) if inside else 0.0
    centers = np.column_stack([rng.uniform(margin, TILE - margin, (count, 2)), rng.uniform(0.5, 2.5, count)])
    return Mesh(*random_leaves(rng, centers, area), leaf)


def nadir_camera(pixels=128):
    return Camera(eye=(TILE / 2, TILE / 2, 10.0), target=(TILE / 2, TILE / 2, 0.0), up=(0, 1, 0),
                  width=pixels, height=pixels, extent=(TILE, TILE))


def canopy_over_ground(leaf, sky=0.0):
    """The canopy over a ground of four times its area, centred under it."""
    ground = Mesh(*square(-TILE / 2, -TILE / 2, 2 * TILE), Material(GROUND_REFLECTANCE))
    return Scene([Placement([ground, canopy(leaf)])], nadir_camera(), sky=sky)


def periodic_canopy():
    ground = Mesh(*square(0, 0, TILE), Material(GROUND_REFLECTANCE))
    # A leaf across the tile's edge would be cut there by vora's tiling, and not by explicit copies.
    leaves = canopy(Material(LEAF, LEAF), inside=True)
    return Scene([Placement([ground, leaves])], nadir_camera(), repetitions=100, copies=4)


def tree(rng, leaves=1000):
    """Trunk (an open octagonal prism, 3 m) and a crown of leaves in a sphere of 1.5 m at 4 m."""
    sides, radius, height = 8, 0.15, 3.0
    a = 2 * math.pi * np.arange(sides) / sides
    ring = np.column_stack([radius * np.cos(a), radius * np.sin(a), np.zeros(sides)])
    trunk_vertices = np.vstack([ring, ring + [0, 0, height]])
    k = np.arange(sides)
    trunk_faces = np.vstack([np.column_stack([k, (k + 1) % sides, sides + k]),
                             np.column_stack([(k + 1) % sides, sides + (k + 1) % sides, sides + k])])
    p = rng.normal(size=(leaves, 3))
    p *= (1.5 * rng.uniform(0, 1, leaves) ** (1 / 3) / np.linalg.norm(p, axis=1))[:, None]
    crown = random_leaves(rng, p + [0, 0, 4.0], 0.01)
    return [Mesh(trunk_vertices, trunk_faces, Material(0.3)), Mesh(*crown, Material(LEAF, LEAF))]


def forest(count=300, stand=100.0, seed=3):
    rng = np.random.default_rng(seed)
    xforms = np.zeros((count, 3, 4))
    for i in range(count):
        angle, scale = rng.uniform(0, 2 * math.pi), rng.uniform(0.7, 1.3)
        c, s = math.cos(angle), math.sin(angle)
        xforms[i, :, :3] = scale * np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])
        xforms[i, :, 3] = [rng.uniform(0, stand), rng.uniform(0, stand), 0.0]
    ground = Mesh(*square(-100.0, -100.0, stand + 200.0), Material(GROUND_REFLECTANCE))
    camera = Camera(eye=(stand / 2, -10.0, 60.0), target=(stand / 2, stand / 2, 0.0), up=(0, 0, 1),
                    width=160, height=120, fov=40.0)
    return Scene([Placement([ground]), Placement(tree(rng), xforms.reshape(count, 12))], camera, sky=SKY)


# One builder per row, used for both renderers.
ROWS = {
    1: ("transmitting canopy, sun", lambda: canopy_over_ground(Material(LEAF, LEAF))),
    2: ("transmitting canopy, sun and sky", lambda: canopy_over_ground(Material(LEAF, LEAF), sky=SKY)),
    3: ("periodic canopy, sun", periodic_canopy),
    4: ("instanced forest, sun and sky", forest),
    5: ("reflecting canopy, sun", lambda: canopy_over_ground(Material(LEAF))),
}


# ---------------------------------------------------------------- vora

def vora_scene(scene):
    out = vora_gpu.EmbreeSceneManager()
    out.set_num_bands(1)
    params, materials = [SUN, scene.sky], {}

    def material(m):
        if id(m) not in materials:
            offset = len(params)
            if m.transmittance > 0:
                params.extend([m.reflectance, m.reflectance, m.transmittance])
                materials[id(m)] = out.add_material(THIN_LEAF, offset, [m.reflectance, m.transmittance])
            else:
                params.append(m.reflectance)
                materials[id(m)] = out.add_material(DIFFUSE, offset)
        return materials[id(m)]

    no_normals = np.zeros((0, 3), np.float32)
    for placement in scene.placements:
        for mesh in placement.meshes:
            mesh_id = out.add_mesh(np.float32(mesh.vertices), no_normals, np.int32(mesh.faces), material(mesh.material))
            if placement.xforms is None:
                out.add_instance(mesh_id)
            else:
                out.add_instances_xform(mesh_id, np.float32(placement.xforms))
    out.upload_spectral_params(np.float32(params))
    out.set_emitter(0, np.float32(scene.sun_direction()), 0)
    if scene.sky > 0:
        out.set_sky(1)
    if scene.repetitions:
        out.set_repetitive(scene.repetitions, TILE, TILE)
    out.build()
    cam = scene.camera
    right, down, forward = look_at(cam.eye, cam.target, cam.up)
    # vora's camera looks along its local -z; local x follows image columns, y rows.
    matrix = np.eye(4)
    matrix[:3, 0], matrix[:3, 1], matrix[:3, 2], matrix[:3, 3] = right, down, -forward, cam.eye
    if cam.fov is None:
        out.set_sensor(0, cam.width, cam.height, cam.extent[0], cam.extent[1], np.float32(matrix.ravel()))
    else:
        out.set_sensor(1, cam.width, cam.height, 0.0, 0.0, np.float32(matrix.ravel()), cam.fov)
    return out


def render_vora(scene, spp, depth):
    """Time, image and per-pixel variance of its mean."""
    start = time.perf_counter()
    result = vora_gpu.simulate_cpu(scene, spp, depth, outputs=["standard_error"])
    seconds = time.perf_counter() - start
    sensor = scene.sensor_config()
    shape = (sensor["height"], sensor["width"])
    return seconds, result["payload"].reshape(shape), np.square(result["standard_error"]).reshape(shape)


# ---------------------------------------------------------------- Mitsuba

def find_libllvm():
    if os.environ.get("DRJIT_LIBLLVM_PATH"):
        return
    def major(path):
        digits = re.search(r"libLLVM[-.](?:so\.)?(\d+)", path)
        return int(digits.group(1)) if digits else 0

    found = glob.glob("/usr/lib/*/libLLVM.so.*") + glob.glob("/usr/lib/*/libLLVM-*.so*")
    if found:
        os.environ["DRJIT_LIBLLVM_PATH"] = max(found, key=major)


class Mitsuba:
    def __init__(self, variant, scene, depth, instances=False):
        import mitsuba as mi
        mi.set_variant(variant)
        register_leaf_bsdf(mi)
        self.mi = mi
        cam = scene.camera
        to_world = mi.ScalarTransform4f().look_at(origin=list(cam.eye), target=list(cam.target), up=list(cam.up))
        if cam.fov is None:
            # The orthographic film spans x in [-1, 1], y in [-1/aspect, 1/aspect].
            aspect = cam.width / cam.height
            sensor = {"type": "orthographic",
                      "to_world": to_world @ mi.ScalarTransform4f().scale([cam.extent[0] / 2,
                                                                            aspect * cam.extent[1] / 2, 1.0])}
        else:
            sensor = {"type": "perspective", "fov": cam.fov, "fov_axis": "y", "to_world": to_world}
        sensor["film"] = {"type": "hdrfilm", "width": cam.width, "height": cam.height, "rfilter": {"type": "box"},
                          "pixel_format": "luminance"}
        sensor["sampler"] = {"type": "independent"}
        description = {
            "type": "scene",
            # Mitsuba counts the camera vertex: depth + 1 allows depth scatterings.
            "integrator": {"type": "path", "max_depth": depth + 1},
            "sensor": sensor,
            "sun": {"type": "directional", "direction": (-scene.sun_direction()).tolist(),
                    "irradiance": {"type": "spectrum", "value": SUN}},
        }
        if scene.sky > 0:
            description["sky"] = {"type": "constant", "radiance": {"type": "spectrum", "value": scene.sky}}
        offsets = [(i * TILE, j * TILE) for i in range(-scene.copies, scene.copies + 1)
                   for j in range(-scene.copies, scene.copies + 1)]
        for p, placement in enumerate(scene.placements):
            if placement.xforms is None or not instances:
                # Placed copies (periodic tiles, or the transforms of the placement), merged into one mesh each.
                places = ([np.hstack([np.eye(3), [[dx], [dy], [0]]]) for dx, dy in offsets] if placement.xforms is None
                          else placement.xforms.reshape(-1, 3, 4))
                for m, mesh in enumerate(placement.meshes):
                    vertices = np.vstack([mesh.vertices @ x[:, :3].T + x[:, 3] for x in places])
                    faces = np.vstack([mesh.faces + k * len(mesh.vertices) for k in range(len(places))])
                    description[f"mesh{p}_{m}"] = self.mesh(f"mesh{p}_{m}", vertices, faces, mesh.material)
                continue
            group = {"type": "shapegroup"}
            for m, mesh in enumerate(placement.meshes):
                group[f"mesh{m}"] = self.mesh(f"group{p}_{m}", mesh.vertices, mesh.faces, mesh.material)
            description[f"group{p}"] = group
            for k, xform in enumerate(placement.xforms):
                matrix = np.eye(4)
                matrix[:3, :] = xform.reshape(3, 4)
                description[f"group{p}_{k}"] = {"type": "instance", "shapegroup": {"type": "ref", "id": f"group{p}"},
                                                "to_world": mi.ScalarTransform4f(matrix)}
        self.scene = mi.load_dict(description)

    def mesh(self, name, vertices, faces, material):
        mi = self.mi
        mesh = mi.Mesh(name, len(vertices), len(faces), has_vertex_normals=False, has_vertex_texcoords=False,
                       props=mi.Properties())
        params = mi.traverse(mesh)
        # Array types differ between the scalar and the vectorised variants.
        params["vertex_positions"] = type(params["vertex_positions"])(np.float32(vertices).ravel())
        params["faces"] = type(params["faces"])(np.uint32(faces).ravel())
        params.update()
        if material.transmittance > 0:
            bsdf = {"type": "vora_leaf", "reflectance": material.reflectance, "transmittance": material.transmittance}
        else:
            bsdf = {"type": "twosided",
                    "bsdf": {"type": "diffuse", "reflectance": {"type": "spectrum", "value": material.reflectance}}}
        mesh.set_bsdf(mi.load_dict(bsdf))
        return mesh

    def render(self, spp, renders):
        """Time, mean image and per-pixel variance of that mean over `renders` renders of spp / renders."""
        images = []
        start = time.perf_counter()
        for seed in range(renders):
            images.append(np.array(self.mi.render(self.scene, seed=seed, spp=spp // renders), copy=True))
        seconds = time.perf_counter() - start
        images = np.stack(images)[..., 0]
        return seconds, images.mean(axis=0), np.var(images, axis=0, ddof=1) / renders


def register_leaf_bsdf(mi):
    """Two-sided Lambertian reflection and transmission, lobe chosen in proportion to the two."""
    import drjit as dr

    class Leaf(mi.BSDF):
        def __init__(self, props):
            mi.BSDF.__init__(self, props)
            self.r = float(props["reflectance"])
            self.t = float(props["transmittance"])
            self.p_reflect = self.r / (self.r + self.t)
            flags = (mi.BSDFFlags.DiffuseReflection | mi.BSDFFlags.DiffuseTransmission
                     | mi.BSDFFlags.FrontSide | mi.BSDFFlags.BackSide)
            self.m_components = [flags]
            self.m_flags = flags

        def sample(self, ctx, si, sample1, sample2, active=True):
            reflect = sample1 < self.p_reflect
            side = dr.select(mi.Frame3f.cos_theta(si.wi) >= 0, 1.0, -1.0)
            local = mi.warp.square_to_cosine_hemisphere(sample2)
            z = dr.select(reflect, side * local.z, -side * local.z)
            bs = mi.BSDFSample3f()
            bs.wo = mi.Vector3f(local.x, local.y, z)
            bs.pdf = local.z * dr.inv_pi * dr.select(reflect, self.p_reflect, 1.0 - self.p_reflect)
            bs.eta = 1.0
            bs.sampled_component = mi.UInt32(0)
            bs.sampled_type = dr.select(reflect, mi.UInt32(int(mi.BSDFFlags.DiffuseReflection)),
                                        mi.UInt32(int(mi.BSDFFlags.DiffuseTransmission)))
            weight = dr.select(bs.pdf > 0, self.r + self.t, 0.0)
            return bs, mi.Spectrum(weight)

        def eval(self, ctx, si, wo, active=True):
            same = mi.Frame3f.cos_theta(si.wi) * mi.Frame3f.cos_theta(wo) > 0
            value = dr.select(same, self.r, self.t) * dr.inv_pi * dr.abs(mi.Frame3f.cos_theta(wo))
            return mi.Spectrum(value)

        def pdf(self, ctx, si, wo, active=True):
            same = mi.Frame3f.cos_theta(si.wi) * mi.Frame3f.cos_theta(wo) > 0
            return dr.select(same, self.p_reflect, 1.0 - self.p_reflect) * dr.inv_pi * dr.abs(
                mi.Frame3f.cos_theta(wo))

        def eval_pdf(self, ctx, si, wo, active=True):
            return self.eval(ctx, si, wo, active), self.pdf(ctx, si, wo, active)

        def traverse(self, callback):
            pass

        def to_string(self):
            return f"VoraLeaf[r={self.r}, t={self.t}]"

    mi.register_bsdf("vora_leaf", lambda props: Leaf(props))


# ---------------------------------------------------------------- measurements

def largest_block_z(a, var_a, b, var_b, blocks=4):
    """Largest |z| between the means of blocks x blocks parts of two images."""
    worst = 0.0
    for rows in np.array_split(np.arange(a.shape[0]), blocks):
        for cols in np.array_split(np.arange(a.shape[1]), blocks):
            part = np.ix_(rows, cols)
            n = a[part].size
            sigma = math.sqrt((var_a[part].sum() + var_b[part].sum()) / n**2)
            worst = max(worst, abs(a[part].mean() - b[part].mean()) / sigma)
    return worst


def compare(number, args):
    name, build = ROWS[number]
    described = build()
    ours = vora_scene(described)
    peer = Mitsuba(args.variant, described, args.depth, args.mitsuba_instances)
    render_vora(ours, min(args.spp, 8), args.depth)
    peer.render(args.spp, args.renders)  # compiles Mitsuba's kernels for these very calls
    renders = {"vora": lambda: render_vora(ours, args.spp, args.depth),
               "Mitsuba": lambda: peer.render(args.spp, args.renders)}
    runs = {who: [] for who in renders}
    for round_ in range(args.rounds):
        # Alternate who goes first, so that a drift of the machine's speed hits both alike.
        for who in (list(renders) if round_ % 2 == 0 else list(renders)[::-1]):
            runs[who].append(renders[who]())
    times_v, times_m = [r[0] for r in runs["vora"]], [r[0] for r in runs["Mitsuba"]]
    # Every round renders the same samples again: the last images stand for all.
    _, image_v, var_v = runs["vora"][-1]
    _, image_m, var_m = runs["Mitsuba"][-1]
    t_v, t_m = statistics.median(times_v), statistics.median(times_m)
    v_v, v_m = float(var_v.mean()), float(var_m.mean())
    z = (image_v.mean() - image_m.mean()) / math.sqrt((v_v + v_m) / image_v.size)
    print(f"[bench] row {number} {name} ({ours.n_primitives()} triangles, {ours.num_instances()} instances): "
          f"image mean vora {image_v.mean():.5f}, Mitsuba {image_m.mean():.5f}, z {z:+.2f}, "
          f"largest 4x4-block |z| {largest_block_z(image_v, var_v, image_m, var_m):.2f}; "
          f"variance vora / Mitsuba {v_v / v_m:.2f}, time {t_v / t_m:.2f} "
          f"(spread vora {min(times_v) / t_v:.2f}..{max(times_v) / t_v:.2f}, "
          f"Mitsuba {min(times_m) / t_m:.2f}..{max(times_m) / t_m:.2f})")
    verdict = "" if abs(z) <= 4 else "  MEANS DISAGREE"
    print(f"[bench] row {number} {name}: time to equal error vora / Mitsuba {args.variant} "
          f"{t_v * v_v / (t_m * v_m):.2f}{verdict}", flush=True)


SPIN = "x = 1.0\nfor _ in range({}):\n    x = x * 1.0000001 + 1e-9\n"


def machine_scaling(rounds, threads=8, iterations=10_000_000):
    """The machine's own figure for 8 over 1: processes that only compute, with
    no memory traffic, 8 at once against one alone (wall time over that of one
    alone). Shared machines lose some of it to their other work; no renderer
    scales better here."""
    import subprocess
    import sys

    def run(n):
        start = time.perf_counter()
        spinners = [subprocess.Popen([sys.executable, "-I", "-S", "-c", SPIN.format(iterations)]) for _ in range(n)]
        for spinner in spinners:
            spinner.wait()
        return time.perf_counter() - start

    run(1)
    times = {1: [], threads: []}
    for round_ in range(rounds):
        for n in ((1, threads) if round_ % 2 == 0 else (threads, 1)):
            times[n].append(run(n))
    ceiling = statistics.median(times[1]) / statistics.median(times[threads])
    print(f"[bench] machine: {threads} arithmetic processes at once over one alone, {ceiling:.2f} N "
          f"(spread {min(times[threads]) / statistics.median(times[threads]):.2f}.."
          f"{max(times[threads]) / statistics.median(times[threads]):.2f}); load average {os.getloadavg()[0]:.1f}",
          flush=True)


def thread_scaling(number, args, threads=8):
    name, build = ROWS[number]
    scene = vora_scene(build())
    spp = max(args.spp // 8, 4)
    hooks.render_backward(scene, 2, args.depth, 3, threads)
    times = {1: [], threads: []}
    cpu = {1: [], threads: []}
    for round_ in range(args.rounds):
        for n in ((1, threads) if round_ % 2 == 0 else (threads, 1)):
            start, start_cpu = time.perf_counter(), time.process_time()
            hooks.render_backward(scene, spp, args.depth, 3, n)
            times[n].append(time.perf_counter() - start)
            cpu[n].append(time.process_time() - start_cpu)
    speedup = statistics.median(times[1]) / statistics.median(times[threads])
    # Processor time is what the machine's other work cannot take away: more
    # of it with more workers is work lost to them running together.
    inflation = statistics.median(cpu[threads]) / statistics.median(cpu[1])
    print(f"[bench] row {number} {name}: vora {threads} workers over 1, speed-up {speedup:.2f} "
          f"({speedup / threads:.2f} N), processor time {inflation:.2f} x; load average {os.getloadavg()[0]:.1f}",
          flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--variant", default="llvm_ad_mono", help="Mitsuba variant (llvm_ad_mono, scalar_rgb, ...)")
    parser.add_argument("--spp", type=int, default=256)
    parser.add_argument("--depth", type=int, default=64, help="most scatterings of a path")
    parser.add_argument("--rounds", type=int, default=5, help="alternated rounds per row")
    parser.add_argument("--renders", type=int, default=4, help="independent Mitsuba renders per round")
    parser.add_argument("--rows", default="1,2,3,4,5", help="comma-separated row numbers")
    parser.add_argument("--mitsuba-instances", action="store_true",
                        help="give Mitsuba the forest's instances (by default their triangles, which it traces "
                             "many times faster)")
    parser.add_argument("--quick", action="store_true", help="smoke run: 16 spp, 2 rounds, 2 Mitsuba renders")
    args, _ = parser.parse_known_args()
    if args.quick:
        args.spp, args.rounds, args.renders = 16, 2, 2
    rows = [int(r) for r in args.rows.split(",")]
    print(f"[bench] vora against Mitsuba: {args.spp} spp, {args.rounds} rounds, {os.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.1f}", flush=True)
    find_libllvm()
    try:
        import mitsuba  # noqa: F401
    except ImportError:
        print("[bench] Mitsuba is not installed (pip install -r bench/requirements.txt); comparison skipped")
    else:
        for number in rows:
            compare(number, args)
    if hooks is None:
        print("[bench] thread scaling needs the test build (./run build); skipped")
    else:
        scaled = [r for r in (1, 4) if r in rows]
        if scaled:
            machine_scaling(args.rounds)
        for number in scaled:
            thread_scaling(number, args)
    print(f"[bench] load average now {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
