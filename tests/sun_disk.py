"""A camera looking straight at the sun, built alike on every backend's scene class."""
import math

import numpy as np

# The solid angle of the cone within which a camera ray sees the sun (its
# cosine 0.999989 in single precision): the disk a camera sees has the radiance
# irradiance / SUN_SOLID_ANGLE, so that it integrates to the irradiance.
SUN_SOLID_ANGLE = 2 * math.pi * (1 - float(np.float32(0.999989)))
IRRADIANCE = np.float32([1.3, 800.0])
PIXELS = 4


def facing_the_sun(scene, zenith_deg, azimuth_deg=40.0):
    """Two bands; a grey ground below a perspective camera that looks along the
    sun direction with a 0.2 degree view, well inside the sun cone. Returns the
    radiance every pixel should see."""
    t, p = math.radians(zenith_deg), math.radians(azimuth_deg)
    sun = np.array([math.sin(t) * math.cos(p), math.sin(t) * math.sin(p), math.cos(t)])
    # A right-handed camera frame whose third axis points away from the sun.
    right = np.cross([0.0, 0.0, 1.0], sun) if zenith_deg > 0 else np.array([1.0, 0.0, 0.0])
    right /= np.linalg.norm(right)
    up = np.cross(-sun, right)
    cam = np.eye(4)
    cam[:3, 0], cam[:3, 1], cam[:3, 2], cam[:3, 3] = right, up, -sun, (0.0, 0.0, 1.0)
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.float32([0.5, 0.5, *IRRADIANCE]))
    ground = scene.add_material(0, 0)
    v = np.float32([[-5, -5, 0], [5, -5, 0], [5, 5, 0], [-5, 5, 0]])
    normals = np.tile(np.float32([0, 0, 1]), (4, 1))
    scene.add_instance(scene.add_mesh(v, normals, np.int32([[0, 1, 2], [0, 2, 3]]), ground), 0.0, 0.0, 0.0)
    scene.set_emitter(0, np.float32(sun), 2)
    scene.set_sensor(1, PIXELS, PIXELS, 1.0, 1.0, np.float32(cam.reshape(16)), 0.2)
    scene.build()
    return IRRADIANCE.astype(np.float64) / SUN_SOLID_ANGLE
