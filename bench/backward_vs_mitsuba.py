"""Backward renderer against Mitsuba 3 on a random leaf canopy, at equal standard error.

Scene: about 7,400 random leaf triangles at leaf area index 2 over a square of
ground (reflectance 0.2), sun at 30 degrees zenith, nadir orthographic camera
128 x 128, 256 samples per pixel, at most 64 scatterings. Two leaf variants:
reflecting only (0.45, Mitsuba's two-sided diffuse) and reflecting and
transmitting (0.45 / 0.45, a small Python BSDF in Mitsuba).

The renderers are alternated round by round; each round's time and per-pixel
variance of the mean give the time to reach equal standard error, and the ratio
vora / Mitsuba of those times is printed (below 1: vora is faster). Mitsuba's
variance comes from independent renders with different seeds.

Also prints the periodic render time with 100 tile repetitions over that with 5.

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

# The bench makes no use of numpy's BLAS threads; started, they spin beside
# whichever renderer runs.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import vora_gpu  # noqa: E402

TILE = 10.0
LAI = 2.0
LEAVES = 7400
SUN_ZENITH = 30.0
PIXELS = 128
DIFFUSE, THIN_LEAF = 0, 13


def sun_direction():
    t = math.radians(SUN_ZENITH)
    return np.array([math.sin(t), 0.0, math.cos(t)])


def canopy(seed=1):
    """Leaf triangle vertices (n, 3, 3) filling the tile between 0.5 and 2.5 m at the given leaf area index."""
    rng = np.random.default_rng(seed)
    area = LAI * TILE * TILE / LEAVES
    side = math.sqrt(4.0 * area / math.sqrt(3.0))
    # Equilateral triangle around its centroid in its own plane.
    local = side / math.sqrt(3.0) * np.array([[math.cos(a), math.sin(a), 0.0]
                                              for a in (0.0, 2 * math.pi / 3, 4 * math.pi / 3)])
    normals = rng.normal(size=(LEAVES, 3))
    normals /= np.linalg.norm(normals, axis=1, keepdims=True)
    helper = np.where(np.abs(normals[:, :1]) < 0.9, [[1.0, 0.0, 0.0]], [[0.0, 1.0, 0.0]])
    u = np.cross(normals, helper)
    u /= np.linalg.norm(u, axis=1, keepdims=True)
    v = np.cross(normals, u)
    spin = rng.uniform(0, 2 * math.pi, LEAVES)
    a = np.cos(spin)[:, None] * u + np.sin(spin)[:, None] * v
    b = np.cross(normals, a)
    centers = np.column_stack([rng.uniform(0, TILE, LEAVES), rng.uniform(0, TILE, LEAVES),
                               rng.uniform(0.5, 2.5, LEAVES)])
    return centers[:, None, :] + local[None, :, 0:1] * a[:, None, :] + local[None, :, 1:2] * b[:, None, :]


GROUND = np.array([[0, 0, 0], [TILE, 0, 0], [TILE, TILE, 0], [0, TILE, 0]], np.float32)
GROUND_FACES = np.array([[0, 1, 2], [0, 2, 3]], np.int32)


def vora_scene(leaves, transmitting, repetitions=0):
    scene = vora_gpu.EmbreeSceneManager()
    scene.set_num_bands(1)
    # 0 ground, 1 reflecting leaf, 2..4 thin leaf (front, back, transmittance), 5 sun
    scene.upload_spectral_params(np.float32([0.2, 0.45, 0.45, 0.45, 0.45, 1.0]))
    ground = scene.add_material(DIFFUSE, 0)
    leaf = scene.add_material(THIN_LEAF, 2, [0.45, 0.45]) if transmitting else scene.add_material(DIFFUSE, 1)
    scene.set_emitter(0, np.float32(sun_direction()), 5)
    no_normals = np.zeros((0, 3), np.float32)
    scene.add_mesh(GROUND, no_normals, GROUND_FACES, ground)
    scene.add_instance(0)
    scene.add_mesh(np.float32(leaves.reshape(-1, 3)), no_normals,
                   np.arange(3 * len(leaves), dtype=np.int32).reshape(-1, 3), leaf)
    scene.add_instance(1)
    if repetitions:
        scene.set_repetitive(repetitions, TILE, TILE)
    scene.build()
    camera = np.float32([1, 0, 0, TILE / 2, 0, 1, 0, TILE / 2, 0, 0, 1, 10.0, 0, 0, 0, 1])
    scene.set_sensor(0, PIXELS, PIXELS, TILE, TILE, camera)
    return scene


def render_vora(scene, spp, depth):
    start = time.perf_counter()
    result = vora_gpu.simulate_cpu(scene, spp, depth, outputs=["standard_error"])
    seconds = time.perf_counter() - start
    return seconds, float(np.mean(result["payload"])), float(np.mean(np.square(result["standard_error"])))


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
    def __init__(self, variant, leaves, transmitting, depth):
        import mitsuba as mi
        mi.set_variant(variant)
        self.mi = mi
        if transmitting:
            register_leaf_bsdf(mi)
            leaf = {"type": "vora_leaf", "reflectance": 0.45, "transmittance": 0.45}
        else:
            leaf = {"type": "twosided", "bsdf": {"type": "diffuse", "reflectance": {"type": "spectrum", "value": 0.45}}}
        self.scene = mi.load_dict({
            "type": "scene",
            # Mitsuba counts the camera vertex: depth + 1 allows depth scatterings.
            "integrator": {"type": "path", "max_depth": depth + 1},
            "sensor": {
                "type": "orthographic",
                "to_world": mi.ScalarTransform4f().look_at(origin=[TILE / 2, TILE / 2, 10.0],
                                                           target=[TILE / 2, TILE / 2, 0.0], up=[0, 1, 0])
                @ mi.ScalarTransform4f().scale([TILE / 2, TILE / 2, 1.0]),
                "film": {"type": "hdrfilm", "width": PIXELS, "height": PIXELS, "rfilter": {"type": "box"},
                         "pixel_format": "luminance"},
                "sampler": {"type": "independent"},
            },
            "sun": {"type": "directional", "direction": (-sun_direction()).tolist(),
                    "irradiance": {"type": "spectrum", "value": 1.0}},
            "ground": self.mesh("ground", GROUND, GROUND_FACES,
                                {"type": "twosided", "bsdf": {"type": "diffuse",
                                                              "reflectance": {"type": "spectrum", "value": 0.2}}}),
            "leaves": self.mesh("leaves", leaves.reshape(-1, 3),
                                np.arange(3 * len(leaves)).reshape(-1, 3), leaf),
        })

    def mesh(self, name, vertices, faces, bsdf):
        mi = self.mi
        mesh = mi.Mesh(name, len(vertices), len(faces), has_vertex_normals=False, has_vertex_texcoords=False,
                       props=mi.Properties())
        params = mi.traverse(mesh)
        # Array types differ between the scalar and the vectorised variants.
        params["vertex_positions"] = type(params["vertex_positions"])(np.float32(vertices).ravel())
        params["faces"] = type(params["faces"])(np.uint32(faces).ravel())
        params.update()
        mesh.set_bsdf(mi.load_dict(bsdf))
        return mesh

    def render(self, spp, renders):
        """Time, image mean and mean variance of the mean over `renders` independent renders of spp / renders."""
        images = []
        start = time.perf_counter()
        for seed in range(renders):
            images.append(np.array(self.mi.render(self.scene, seed=seed, spp=spp // renders), copy=True))
        seconds = time.perf_counter() - start
        images = np.stack(images)[..., 0]
        variance = np.var(images, axis=0, ddof=1) / renders
        return seconds, float(np.mean(images)), float(np.mean(variance))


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


def compare(variant, transmitting, args, leaves):
    name = "transmitting" if transmitting else "reflecting"
    scene = vora_scene(leaves, transmitting)
    peer = Mitsuba(variant, leaves, transmitting, args.depth)
    render_vora(scene, 4, args.depth)
    peer.render(4 * args.renders, args.renders)  # compiles Mitsuba's kernels
    ours, theirs = [], []
    for _ in range(args.rounds):
        ours.append(render_vora(scene, args.spp, args.depth))
        theirs.append(peer.render(args.spp, args.renders))
    t_v, t_m = statistics.median(r[0] for r in ours), statistics.median(r[0] for r in theirs)
    m_v, m_m = np.mean([r[1] for r in ours]), np.mean([r[1] for r in theirs])
    var_v, var_m = np.mean([r[2] for r in ours]), np.mean([r[2] for r in theirs])
    # Standard error of the image means, from the per-pixel variances of the means
    # (every round renders the same samples again).
    sigma = math.sqrt((var_v + var_m) / PIXELS**2)
    print(f"[bench] {name} leaves, Mitsuba {variant}: image mean vora {m_v:.5f}, Mitsuba {m_m:.5f} "
          f"({abs(m_v - m_m) / sigma:.1f} sigma); per-pixel variance vora / Mitsuba {var_v / var_m:.2f}; "
          f"time vora / Mitsuba {t_v / t_m:.2f}")
    print(f"[bench] {name} leaves: time to equal standard error vora / Mitsuba {variant} "
          f"{t_v * var_v / (t_m * var_m):.2f}  (goal <= 1.0)")


def periodic(args, leaves):
    times = {}
    scenes = {r: vora_scene(leaves, True, r) for r in (5, 100)}
    for r in scenes:
        render_vora(scenes[r], 2, args.depth)
    for _ in range(args.rounds):
        for r, scene in scenes.items():
            times.setdefault(r, []).append(render_vora(scene, 128, args.depth)[0])
    ratio = statistics.median(times[100]) / statistics.median(times[5])
    print(f"[bench] periodic canopy, 128 spp: time with 100 repetitions / with 5 {ratio:.2f}  (goal <= 1.3)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--variant", default="llvm_ad_mono", help="Mitsuba variant (llvm_ad_mono, scalar_rgb, ...)")
    parser.add_argument("--spp", type=int, default=256)
    parser.add_argument("--depth", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--renders", type=int, default=4, help="independent Mitsuba renders per round")
    parser.add_argument("--only", choices=["reflecting", "transmitting", "periodic"])
    args, _ = parser.parse_known_args()
    leaves = canopy()
    print(f"[bench] canopy: {LEAVES} leaf triangles at leaf area index {LAI}, {os.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.1f}")
    if args.only in (None, "periodic"):
        periodic(args, leaves)
    find_libllvm()
    try:
        import mitsuba  # noqa: F401
    except ImportError:
        print("[bench] Mitsuba is not installed (pip install -r bench/requirements.txt); comparison skipped")
        return
    for transmitting in (False, True):
        if args.only in (None, "transmitting" if transmitting else "reflecting"):
            compare(args.variant, transmitting, args, leaves)


if __name__ == "__main__":
    main()
