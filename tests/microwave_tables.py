"""Tables of the Vulkan microwave wavefront, built from the module's microwave evaluators."""

import math

import numpy as np

DIHEDRAL_COSINES = 257
DIHEDRAL_AZIMUTHS = 256
LIGHT_SPEED = 2.998e8


def cosines(size):
    return np.linspace(0.0, 1.0, size).astype(np.float32)


def coherent_ground(vora, frequency, soil, mu):
    """Smooth reflectivity (h, v) times the coherent roughness factor, as the trunk-ground bounce sees it."""
    mu = np.asarray(mu, np.float32)
    smooth = vora._evaluate_microwave_soil_reflectivity(frequency, soil, mu, True)
    k = 2.0 * math.pi * frequency / LIGHT_SPEED
    x = np.maximum(np.abs(mu), 0.001)
    return smooth * np.exp(-(2.0 * k * float(soil[10]) * x) ** 2)[:, None]


def soil_tables(vora, frequency, soils, size):
    """passive, active, smooth and dihedral ground tables of the soils, flattened."""
    c = cosines(size)
    parts = ([vora._evaluate_microwave_soil(frequency, s, c, False) for s in soils],
             [vora._evaluate_microwave_soil(frequency, s, c, True) for s in soils],
             [vora._evaluate_microwave_soil_reflectivity(frequency, s, c) for s in soils],
             [coherent_ground(vora, frequency, s, c) for s in soils])
    return tuple(np.concatenate(p).ravel() if p else np.float32([]) for p in parts)


def trunk_response(vora, frequency, trunks, size):
    c = cosines(size)
    rows = [vora._evaluate_microwave_trunk(frequency, t[:7], c) for t in trunks]
    return np.concatenate(rows).ravel() if rows else np.float32([])


def dihedral_directions(k, j):
    """Incident direction of node (cosine k, azimuth j) and its ground direction."""
    mu = np.asarray(k, np.float64) / (DIHEDRAL_COSINES - 1)
    phi = 2.0 * np.pi * np.asarray(j, np.float64) / DIHEDRAL_AZIMUTHS
    s = np.sqrt(1.0 - mu * mu)
    d = np.stack([s * np.cos(phi), s * np.sin(phi), -mu], axis=-1).astype(np.float32)
    g = d * np.float32([-1, -1, 1])
    return d, g


def trunk_dihedral(vora, frequency, trunk, reference_soil, nodes=None):
    """The trunk's [257, 256, 2] trunk-ground table: the evaluator's power over the
    coherent ground reflectivity of the reference soil. nodes: (k, j) pairs to fill
    (all when None); the others stay 0."""
    table = np.zeros((DIHEDRAL_COSINES, DIHEDRAL_AZIMUTHS, 2), np.float32)
    if nodes is None:
        k, j = np.meshgrid(np.arange(DIHEDRAL_COSINES), np.arange(DIHEDRAL_AZIMUTHS), indexing="ij")
        k, j = k.ravel(), j.ravel()
    else:
        k, j = (np.asarray(v) for v in zip(*nodes))
    d, g = dihedral_directions(k, j)
    normals = np.tile(np.float32([0, 0, 1]), (len(d), 1))
    power = vora._evaluate_microwave_trunk_ground(frequency, reference_soil, trunk[:7], d, g, normals)
    ground = coherent_ground(vora, frequency, reference_soil, -d[:, 2])
    with np.errstate(invalid="ignore", divide="ignore"):
        table[k, j] = np.nan_to_num(power / ground, nan=0.0, posinf=0.0, neginf=0.0)
    return table.ravel()


def uniform_lut(n_cti, n_cts, n_dphi, block, upward=False):
    """A Mueller table with the same 2 x 2 (I_v, I_h) block everywhere and the CDFs of its uniform phase; upward:
    the cosine CDF sends everything into the upper half of the cosine bins (n_cts even)."""
    m = np.zeros((n_cti, n_cts, n_dphi, 4, 4), np.float32)
    m[..., :2, :2] = np.asarray(block, np.float32)
    cdf_cts = np.tile(np.arange(1, n_cts + 1, dtype=np.float32) / n_cts, (n_cti, 1))
    if upward:
        cdf_cts = np.maximum(2.0 * cdf_cts - 1.0, 0.0).astype(np.float32)
    cdf_dphi = np.tile(np.arange(1, n_dphi + 1, dtype=np.float32) / n_dphi, (n_cti, n_cts, 1))
    return m, cdf_cts, cdf_dphi


def lut_arrays(luts):
    """lut_info, mueller_lut, cosine_cdf, azimuth_cdf of a list of (Mueller, cts CDF, dphi CDF) or None."""
    info, mueller, cosine, azimuth = [], [], [], []
    offsets = [0, 0, 0]
    for lut in luts:
        if lut is None:
            info.append([0] * 8)
            continue
        m, c, a = (np.asarray(x, np.float32) for x in lut)
        n_cti, n_cts, n_dphi = m.shape[:3]
        info.append([offsets[0], n_cti, n_cts, n_dphi, offsets[1], offsets[2], 0, 0])
        for i, part in enumerate((m, c, a)):
            offsets[i] += part.size
        mueller.append(m.ravel())
        cosine.append(c.ravel())
        azimuth.append(a.ravel())
    join = lambda parts: np.concatenate(parts) if parts else np.float32([])
    return np.uint32(info).ravel(), join(mueller), join(cosine), join(azimuth)
