"""Processor time of turbid crowns without a voxel lattice on the CPU: a forest of sphere crowns filled by a medium and
placed by scale and offset, rendered backward, or a lidar scan over the same crowns given in world coordinates (each
its own mesh). Prints the render's processor time and a digest of its results, so that two builds can be compared
for time and checked bit for bit.

    PYTHONPATH=build python bench/turbid_forest_cost.py [forest | lidar | forward] [samples per pixel or pulses per side]
"""
import hashlib
import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # numpy's idle workers would spin in the measured time

import numpy as np  # noqa: E402

import vora_gpu as vora  # noqa: E402

IDENTITY = np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0])
STAND = 20.0  # m, the stand's side


def welded_sphere():
    """make_sphere's unit crown with one vertex per position (a closed surface)."""
    sphere = vora.make_sphere(1.0, np.float32([0, 0, 0]), 3)
    unique, inverse = np.unique(np.round(sphere["vertices"], 5), axis=0, return_inverse=True)
    return np.float32(unique), np.int32(inverse.reshape(-1)[sphere["indices"]])


def crowns():
    """(x, y, z, radius) of 36 crowns on a jittered 6 x 6 grid over the stand, none touching another."""
    rng = np.random.default_rng(5)
    step = STAND / 6
    out = []
    for i in range(6):
        for j in range(6):
            r = rng.uniform(0.9, 1.5)
            out.append(((i + 0.5) * step + rng.uniform(-0.15, 0.15), (j + 0.5) * step + rng.uniform(-0.15, 0.15),
                        rng.uniform(3.0, 5.0), r))
    return out


def forest(placement):
    """A grey ground under the crowns (LAD 1, thin grey leaves), the sun 35 degrees off the zenith, a nadir camera
    over the stand; crowns placed by scale and offset ("xform") or as their own meshes in world coordinates."""
    s = vora.EmbreeSceneManager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([1000.0, 0.2, 0.45, 0.05, 0.45, 0.05, 0.0]))
    ground = s.add_material(0, 1)
    leaf = s.add_material(13, 2, [0.0, 0.0])
    plane = np.float32([[0, 0, 0], [STAND, 0, 0], [STAND, STAND, 0], [0, STAND, 0]])
    s.add_instance_xform(s.add_mesh(plane, np.tile(np.float32([0, 0, 1]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]),
                                    ground), IDENTITY)
    s.set_optical_turbid_media([1.0], [0], [1], [0.05], [-1, 0])
    vertices, triangles = welded_sphere()
    normals = np.zeros((0, 3), np.float32)
    if placement == "xform":
        unit = s.add_mesh(vertices, normals, triangles, leaf)
        for x, y, z, r in crowns():
            s.add_instance(unit, x, y, z, r)
    else:
        for x, y, z, r in crowns():
            s.add_instance_xform(s.add_mesh(np.float32(vertices * r + [x, y, z]), normals, triangles, leaf), IDENTITY)
    s.set_emitter(0, np.float32([0.5, 0.2, 0.84]), 0)
    s.set_sensor(0, 64, 64, STAND, STAND, np.float32([1, 0, 0, STAND / 2, 0, 1, 0, STAND / 2, 0, 0, 1, 30, 0, 0, 0, 1]))
    s.set_measurement_plane(10.0)
    start = time.process_time()
    s.build()
    return s, time.process_time() - start


def digest(*arrays):
    h = hashlib.sha256()
    for a in arrays:
        h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()[:16]


def main():
    # ./run bench hands every script its own options (a worker count): the render is the first argument only when
    # it names one.
    given = len(sys.argv) > 1 and sys.argv[1] in ("forest", "lidar", "forward")
    what = sys.argv[1] if given else "forest"
    count = int(sys.argv[2]) if given and len(sys.argv) > 2 else None
    if what == "forest":
        s, build = forest("xform")
        spp = count or 256
        start = time.process_time()
        r = vora.simulate_cpu(s, spp, 8, None, ("radiance", "standard_error"))
        seconds, arrays = time.process_time() - start, [r["payload"]]
    elif what == "forward":
        s, build = forest("xform")
        start = time.process_time()
        r = vora.simulate_forward_cpu(s, 1, 1, np.float32([0.0, 3.0, 6.0]), 400_000, 1, prob_sun=1.0, max_depth=8)
        seconds, arrays = time.process_time() - start, [r["grid"], r["incident"]]
    else:
        s, build = forest("world")
        n = count or 100
        xs = (np.arange(n) + 0.5) * STAND / n
        origins = np.float32([[x, y, 30.0] for x in xs for y in xs])
        directions = np.tile(np.float32([0.02, -0.01, -1.0]), (len(origins), 1))
        start = time.process_time()
        r = vora.simulate_lidar_cpu(s, origins.ravel(), directions.ravel(), len(origins), max_range=40.0)
        seconds, arrays = time.process_time() - start, [r["waveform"], r["points"]]
    print(f"{what}: build {build:.3f} s, render {seconds:.3f} s of processor time, digest {digest(*arrays)}")


if __name__ == "__main__":
    main()
