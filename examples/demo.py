"""First run: build a small vegetated scene, render it and measure its BRF.

Three trees (cylinder trunks, sphere crowns, thin leaves) stand on a ground plane
under the sun and a uniform sky. The scene is one tile of a periodic forest. The
script writes demo.png (a perspective view in three bands shown as red, green and
blue) and prints the scene's reflectance for a few view directions.
"""

import math
import struct
import sys
import time
import zlib
from pathlib import Path

import numpy as np

import vora_gpu

DIFFUSE, THIN_LEAF = 0, 13
TILE = 12.0                      # the scene repeats every TILE metres in x and y
SUN_ZENITH, SUN_AZIMUTH = 35.0, 140.0
SUN_IRRADIANCE = [1.6, 1.8, 1.7]  # W m^-2 nm^-1 in the red, green and blue bands
SKY_RADIANCE = [0.04, 0.06, 0.11]


def direction(zenith_deg, azimuth_deg):
    t, p = math.radians(zenith_deg), math.radians(azimuth_deg)
    return np.float32([math.sin(t) * math.cos(p), math.sin(t) * math.sin(p), math.cos(t)])


def rotation_to(z_axis):
    """A rotation whose third column is z_axis."""
    z = z_axis / np.linalg.norm(z_axis)
    helper = np.array([0.0, 0.0, 1.0]) if abs(z[2]) < 0.9 else np.array([1.0, 0.0, 0.0])
    x = np.cross(helper, z)
    x /= np.linalg.norm(x)
    return np.stack([x, np.cross(z, x), z], axis=1)


def leaf_transforms(rng, center, radius, count, size=0.12):
    """Small leaves scattered through a crown, each with a random orientation."""
    xforms = []
    while len(xforms) < count:
        p = rng.uniform(-1, 1, 3)
        if p @ p > 1:
            continue
        m = np.zeros((3, 4))
        m[:, :3] = rotation_to(rng.normal(size=3)) * size
        m[:, 3] = np.asarray(center) + radius * p
        xforms.append(m.reshape(12))
    return np.float32(xforms)


def build_scene(scene=None):
    """The demo forest, on a new CPU scene or on the scene given (any backend's scene class)."""
    scene = vora_gpu.EmbreeSceneManager() if scene is None else scene
    scene.set_num_bands(3)
    params = []

    def block(*rows):
        offset = len(params)
        for row in rows:
            params.extend(row)
        return offset

    soil = scene.add_material(DIFFUSE, block([0.22, 0.17, 0.12]))
    bark = scene.add_material(DIFFUSE, block([0.30, 0.22, 0.15]))
    crown = scene.add_material(THIN_LEAF, block([0.06, 0.12, 0.04], [0.05, 0.10, 0.04], [0.05, 0.10, 0.03]),
                               [0.07, 0.06])
    leaf = scene.add_material(THIN_LEAF, block([0.09, 0.16, 0.05], [0.07, 0.12, 0.05], [0.07, 0.14, 0.04]),
                              [0.10, 0.08])
    scene.set_emitter(0, direction(SUN_ZENITH, SUN_AZIMUTH), block(SUN_IRRADIANCE))
    scene.set_sky(block(SKY_RADIANCE))
    scene.upload_spectral_params(np.float32(params))

    def add(mesh, material):
        return scene.add_mesh(mesh["vertices"], mesh["normals"], mesh["indices"], material)

    ground = add(vora_gpu.make_ground_plane(TILE / 2, TILE / 2, 0, 2.0), soil)
    scene.add_instance(ground, TILE / 2, TILE / 2, 0.0)
    trunk = add(vora_gpu.make_cylinder(0.18, 2.2, 16), bark)
    core = add(vora_gpu.make_sphere(1.0, np.float32([0, 0, 0]), 3), crown)
    square = np.float32([[-0.5, -0.5, 0], [0.5, -0.5, 0], [0.5, 0.5, 0], [-0.5, 0.5, 0]])
    leaf_mesh = scene.add_mesh(square, np.tile(np.float32([0, 0, 1]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]), leaf)
    rng = np.random.default_rng(7)
    for x, y, size in [(3.5, 4.0, 1.0), (8.5, 5.0, 1.3), (5.5, 9.0, 0.8)]:
        scene.add_instance(trunk, x, y, 0.0, size)
        top = np.float32([x, y, 2.2 * size + 0.9 * size])
        scene.add_instance(core, *top, 0.75 * size)
        scene.add_instances_xform(leaf_mesh, leaf_transforms(rng, top, 1.4 * size, 700))
    scene.set_repetitive(8, TILE, TILE)
    scene.build()
    return scene


def perspective_view(scene, width, height):
    eye = np.array([-4.0, -6.0, 11.0])
    target = np.array([6.0, 6.0, 1.5])
    m = np.eye(4)
    m[:3, :3] = rotation_to(eye - target)  # the camera looks along minus its third column
    m[:3, 3] = eye
    # Flip the image rows so that row 0 is the top of the picture.
    m[:3, 1] *= -1
    scene.set_sensor(1, width, height, 1.0, 1.0, np.float32(m.reshape(16)), 55.0)


def write_png(path, rgb):
    """8-bit RGB PNG from an array [height, width, 3] of values in [0, 1]."""
    pixels = (np.clip(rgb, 0, 1) * 255 + 0.5).astype(np.uint8)
    height, width, _ = pixels.shape
    raw = b"".join(b"\x00" + pixels[row].tobytes() for row in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    Path(path).write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
                          + chunk(b"IEND", b""))


def main():
    print(f"vora_gpu {vora_gpu.__version__}: {vora_gpu.__doc__}")
    scene = build_scene()
    print(f"scene: {scene.num_instances()} instances, {scene.n_primitives()} triangles, tile {TILE} m x {TILE} m")

    width, height, spp = 320, 240, 24
    perspective_view(scene, width, height)
    start = time.perf_counter()
    result = vora_gpu.simulate_cpu(scene, spp, 8, outputs=["standard_error"])
    seconds = time.perf_counter() - start
    image = result["payload"]
    print(f"rendered {width}x{height} pixels, {spp} samples each, in {seconds:.2f} s; "
          f"mean radiance per band {np.round(image.mean(axis=(0, 1)), 4)}, "
          f"mean standard error {np.round(result['standard_error'].mean(axis=(0, 1)), 5)}")
    # Simple display: scale so that the brightest 1% saturate, then gamma 2.2.
    exposure = 1.0 / np.percentile(image, 99)
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("demo.png")
    write_png(out, (image * exposure) ** (1 / 2.2))
    print(f"wrote {out}")

    views = [(0.0, 0.0), (30.0, SUN_AZIMUTH), (30.0, SUN_AZIMUTH + 180.0), (60.0, SUN_AZIMUTH + 90.0)]
    directions = np.concatenate([direction(*v) for v in views])
    brf = vora_gpu.simulate_brf_cpu(scene, directions, 2_000_000, 8)["brf"]
    # Irradiance on the ground: the sun's E cos(sun) plus the sky's pi L.
    irradiance = np.float32(SUN_IRRADIANCE) * math.cos(math.radians(SUN_ZENITH)) + math.pi * np.float32(SKY_RADIANCE)
    print("view zenith, azimuth -> reflectance factor (red, green, blue)  "
          "[raw 'brf' = factor (E cos(sun) + pi L_sky) cos(view) A / pi]")
    for (zenith, azimuth), row in zip(views, brf):
        factor = math.pi * row / (TILE * TILE * math.cos(math.radians(zenith)) * irradiance)
        print(f"  {zenith:4.0f} deg, {azimuth % 360:5.0f} deg -> {np.round(factor, 4)}")


if __name__ == "__main__":
    main()
