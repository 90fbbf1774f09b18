import math

import numpy as np
import pytest

KEYS = ["spatial_field", "orientation_field", "joint_field", "direct_joint_field", "spatial_counts",
        "orientation_counts", "joint_counts"]
EPS20 = 2.0**-20


def assembly_request(positions, normals, instance_ids, source, direct, grid_dims, bounds_min, bounds_max,
                     cell_stride, theta_bins, phi_bins):
    return dict(positions=np.asarray(positions, dtype=np.float32), normals=np.asarray(normals, dtype=np.float32),
                instance_ids=np.asarray(instance_ids), source=np.asarray(source), direct_source=np.asarray(direct),
                grid_dims=np.asarray(grid_dims), bounds_min=np.asarray(bounds_min), bounds_max=np.asarray(bounds_max),
                cell_stride=cell_stride, theta_bins=theta_bins, phi_bins=phi_bins)


def orientation_bin(normal, theta_bins, phi_bins):
    v = np.asarray(normal, dtype=np.float64)
    v = v / np.linalg.norm(v)
    if v[2] < 0:
        v = -v
    theta = math.acos(min(1.0, v[2]))
    phi = math.atan2(v[1], v[0]) % (2 * math.pi)
    return min(int(theta / (math.pi / 2) * theta_bins), theta_bins - 1) * phi_bins + \
        min(int(phi / (2 * math.pi) * phi_bins), phi_bins - 1)


# Instance 0: box [0, 2]^3, grid 2 x 2 x 2 in a stride of 10 (cells 8 and 9 spare).
# Instance 1: box [-1, 1] x [0, 4] x [0, 1], grid 1 x 2 x 1. Instance 2: no sample lands.
I, C, T, P, K = 3, 10, 2, 4, 2
B = T * P
GRIDS = [(2, 2, 2), (1, 2, 1), (1, 1, 1)]
LO = [(0, 0, 0), (-1, 0, 0), (5, 5, 5)]
HI = [(2, 2, 2), (1, 4, 1), (6, 6, 6)]
SAMPLES = [  # instance, position, normal
    (0, (0.5, 0.5, 0.5), (0.0, 0.0, 1.0)),
    (0, (0.4, 0.6, 0.2), (0.1, 0.0, 1.0)),
    (0, (1.5, 0.5, 1.5), (1.0, 1.0, 0.3)),
    (0, (1.5, 1.5, 1.5), (-1.0, 0.2, -0.4)),   # points down: binned as (1, -0.2, 0.4)
    (0, (0.5, 1.5, 0.5), (0.0, 0.0, 0.0)),     # zero normal: skipped
    (0, (2.5, 0.5, 0.5), (0.0, 0.0, 1.0)),     # outside the box: skipped
    (1, (0.0, 1.0, 0.5), (0.0, -1.0, 0.5)),
    (1, (0.0, 3.0, 0.5), (0.0, 1.0, 0.5)),
    (1, (0.3, 3.5, 0.2), (0.0, 1.0, 0.5)),
    (2, (0.0, 0.0, 0.0), (0.0, 0.0, 1.0)),     # outside its box
]


def cell_of(instance, position):
    grid, lo, hi = GRIDS[instance], LO[instance], HI[instance]
    idx = [min(int((p - l) / (h - l) * n), n - 1) for p, l, h, n in zip(position, lo, hi, grid)]
    return idx[0] + grid[0] * (idx[1] + grid[1] * idx[2])


def scene_sample():
    rng = np.random.default_rng(11)
    s = len(SAMPLES)
    source = rng.uniform(0.0, 10.0, (K, s))
    direct = rng.uniform(0.0, 3.0, (K, s))
    request = assembly_request([p for _, p, _ in SAMPLES], [n for _, _, n in SAMPLES], [i for i, _, _ in SAMPLES],
                               source, direct, GRIDS, LO, HI, C, T, P)
    accepted = [k for k in range(s) if k not in (4, 5, 9)]
    return request, source, direct, accepted


def expected_fields(source, direct, accepted):
    """Means written out per instance, cell, bin and band from the sample table."""
    spatial = np.zeros((I, C, K)); orientation = np.zeros((I, B, K))
    joint = np.zeros((I, C, B, K)); direct_joint = np.zeros((I, C, B, K))
    counts = (np.zeros((I, C)), np.zeros((I, B)), np.zeros((I, C, B)))
    for m in range(I):
        mine = [k for k in accepted if SAMPLES[k][0] == m]
        if not mine:
            continue
        cells = {k: cell_of(m, SAMPLES[k][1]) for k in mine}
        bins = {k: orientation_bin(SAMPLES[k][2], T, P) for k in mine}
        mean = source[:, mine].mean(axis=1)
        direct_mean = direct[:, mine].mean(axis=1)
        for c in range(C):
            group = [k for k in mine if cells[k] == c]
            counts[0][m, c] = len(group)
            spatial[m, c] = source[:, group].mean(axis=1) if group else mean
        for b in range(B):
            group = [k for k in mine if bins[k] == b]
            counts[1][m, b] = len(group)
            orientation[m, b] = source[:, group].mean(axis=1) if group else mean
        for c in range(C):
            for b in range(B):
                group = [k for k in mine if cells[k] == c and bins[k] == b]
                counts[2][m, c, b] = len(group)
                if group:
                    joint[m, c, b] = source[:, group].mean(axis=1)
                    direct_joint[m, c, b] = direct[:, group].mean(axis=1)
                else:
                    joint[m, c, b] = np.maximum(spatial[m, c] + orientation[m, b] - mean, 0.0)
                    direct_joint[m, c, b] = direct_mean
    return spatial, orientation, joint, direct_joint, counts


def test_fields_are_the_means_of_their_samples(cpu, hooks):
    request, source, direct, accepted = scene_sample()
    result = cpu.assemble_sif_source(request)
    payload = result["payload"]
    assert list(payload) == KEYS
    spatial, orientation, joint, direct_joint, counts = expected_fields(source.astype(np.float32),
                                                                        direct.astype(np.float32), accepted)
    np.testing.assert_allclose(payload["spatial_field"].reshape(I, C, K), spatial, rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(payload["orientation_field"].reshape(I, B, K), orientation, rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(payload["joint_field"].reshape(I, C, B, K), joint, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(payload["direct_joint_field"].reshape(I, C, B, K), direct_joint, rtol=1e-6, atol=1e-6)
    assert payload["spatial_counts"].dtype == np.uint32
    assert np.array_equal(payload["spatial_counts"].reshape(I, C), counts[0])
    assert np.array_equal(payload["orientation_counts"].reshape(I, B), counts[1])
    assert np.array_equal(payload["joint_counts"].reshape(I, C, B), counts[2])
    # Spare cells 8 and 9 count nothing; the empty instance 2 is all zero.
    assert payload["spatial_counts"].reshape(I, C)[0, 8:].tolist() == [0, 0]
    for key in KEYS:
        assert not payload[key].reshape(I, -1)[2].any(), key
    assert result["_execution"] == {"backend": "embree", "workflow": "sif_source_assembly",
                                    "executor": "embree.cpu.sif_source_assembly", "native": True}


def test_band_major_fields_for_the_scene_override(cpu, hooks):
    """set_instance_sif_source_fields reads band-major fields: row r = instance + band * I, then
    spatial[r * stride + cell], orientation[r * B + bin], joint[(r * stride + cell) * B + bin]."""
    request, source, direct, accepted = scene_sample()
    payload = cpu.assemble_sif_source(request)["payload"]
    spatial = payload["spatial_field"].reshape(I, C, K).transpose(2, 0, 1).ravel()
    orientation = payload["orientation_field"].reshape(I, B, K).transpose(2, 0, 1).ravel()
    joint = payload["joint_field"].reshape(I, C, B, K).transpose(3, 0, 1, 2).ravel()
    direct_joint = payload["direct_joint_field"].reshape(I, C, B, K).transpose(3, 0, 1, 2).ravel()
    assert spatial.size == K * I * C and orientation.size == K * I * B and joint.size == K * I * C * B
    # Sample 2 is alone in its cell and in its bin of instance 0; sample 6 alone in its joint bin of instance 1.
    for k, m in ((2, 0), (6, 1)):
        c, b = cell_of(m, SAMPLES[k][1]), orientation_bin(SAMPLES[k][2], T, P)
        for band in range(K):
            r = m + band * I
            assert joint[(r * C + c) * B + b] == pytest.approx(source[band, k], rel=1e-6)
            assert direct_joint[(r * C + c) * B + b] == pytest.approx(direct[band, k], rel=1e-6)
    c, b = cell_of(0, SAMPLES[2][1]), orientation_bin(SAMPLES[2][2], T, P)
    for band in range(K):
        assert spatial[(0 + band * I) * C + c] == pytest.approx(source[band, 2], rel=1e-6)
        assert orientation[(0 + band * I) * B + b] == pytest.approx(source[band, 2], rel=1e-6)


def test_payload_sizes(cpu, hooks):
    request = assembly_request(np.full((5, 3), 0.5), np.tile([0, 0, 1.0], (5, 1)), [0, 1, 0, 1, 1],
                               np.ones((3, 5)), np.ones((3, 5)), [(2, 2, 2), (1, 1, 1)], np.zeros((2, 3)),
                               np.ones((2, 3)), 8, 2, 4)
    payload = cpu.assemble_sif_source(request)["payload"]
    assert [payload[k].size for k in KEYS] == [48, 48, 384, 384, 16, 16, 128]


@pytest.mark.parametrize("p,lo,hi,n,want", [
    (2.0, 0.0, 2.0, 4, 3),                 # on the upper bound: last cell
    (0.0, 0.0, 2.0, 4, 0),
    (0.5, 0.0, 2.0, 4, 1),                 # on an inner boundary: the upper cell
    (2.0 + EPS20, 0.0, 2.0, 4, 3),         # within 2^-20 of the extent outside: clamped in
    (-EPS20, 0.0, 2.0, 4, 0),
    (2.0 + 8 * EPS20, 0.0, 2.0, 4, -1),    # further out: skipped
    (-8 * EPS20, 0.0, 2.0, 4, -1),
    (0.3, 0.0, 1.0, 1, 0),
    (0.7, 0.0, 1.0, 0, -1),
    (0.1, 0.0, 0.1, 3, 2),                 # boundaries in single precision, so 0.1 still lands last
    (1.0 / 3.0, 0.0, 1.0, 3, 1),
])
def test_axis_cell(hooks, p, lo, hi, n, want):
    assert hooks.sif_axis_cell(p, lo, hi, n) == want


@pytest.mark.parametrize("normal,want", [
    ((0.0, 0.0, 1.0), 0),
    ((0.0, 0.0, -3.0), 2),                 # flipped to (-0, -0, 1), whose azimuth is pi
    ((1.0, 0.0, 0.0), 4),                  # horizontal: the last zenith bin
    ((1.0, 1.0, 1.0), 4),
    ((-1.0, 1.0, 0.2), 5),
    ((1.0, -1.0, -0.2), 5),                # flipped to (-1, 1, 0.2)
    ((0.0, -1.0, 0.3), 7),
    ((0.0, 0.0, 0.0), -1),
])
def test_orientation_bin(hooks, normal, want):
    assert hooks.sif_orientation_bin(*normal, 2, 4) == want
    if want >= 0:
        assert orientation_bin(normal, 2, 4) == want


def base_request(**overrides):
    request = assembly_request(np.full((3, 3), 0.5), np.tile([0, 0, 1.0], (3, 1)), [0, 1, 1], np.ones((2, 3)),
                               np.ones((2, 3)), [(2, 2, 2), (1, 1, 1)], np.zeros((2, 3)), np.ones((2, 3)), 8, 2, 4)
    request.update(overrides)
    return request


def set_at(key, index, value, **overrides):
    request = base_request(**overrides)
    array = np.array(request[key])
    array[index] = value
    request[key] = array
    return request


REFUSALS = [
    ("positions columns", base_request(positions=np.zeros((3, 4))),
     "positions and normals must have matching shape [sample, 3]"),
    ("normals rows", base_request(normals=np.zeros((4, 3))), "positions and normals must have matching shape [sample, 3]"),
    ("instance ids", base_request(instance_ids=[0, 1]), "instance_ids must have shape [sample]"),
    ("grid dims", base_request(grid_dims=np.ones(6)), "grid_dims must have shape [instance, 3]"),
    ("bounds rows", base_request(bounds_max=np.ones((3, 3))),
     "bounds arrays must have shape [instance, 3]: bounds_max must have shape (2, 3), not (3, 3)"),
    ("source columns", base_request(source=np.ones((2, 4))),
     "source arrays must have matching shape [band, sample]: source must have shape (band, 3), not (2, 4)"),
    ("direct rows", base_request(direct_source=np.ones((3, 3))),
     "source arrays must have matching shape [band, sample]: direct_source must have shape (2, 3), not (3, 3)"),
    ("no instances", base_request(grid_dims=np.zeros((0, 3)), bounds_min=np.zeros((0, 3)),
                                  bounds_max=np.zeros((0, 3))), "n_instances must be positive"),
    ("no samples", base_request(positions=np.zeros((0, 3)), normals=np.zeros((0, 3)), instance_ids=np.zeros(0),
                                source=np.zeros((2, 0)), direct_source=np.zeros((2, 0))), "n_samples must be positive"),
    ("no bands", base_request(source=np.zeros((0, 3)), direct_source=np.zeros((0, 3))), "n_bands must be positive"),
    ("stride", base_request(cell_stride=0), "SIF cell_stride must be positive"),
    ("theta bins", base_request(theta_bins=0), "SIF orientation dimensions must be positive"),
    ("joint overflow", base_request(cell_stride=2**31 - 1, theta_bins=2**31 - 1, phi_bins=2**31 - 1),
     "SIF joint field size overflows size_t"),
    ("joint indexing", base_request(cell_stride=2**20, theta_bins=2**10, phi_bins=1),
     "SIF joint field exceeds native device indexing"),
    ("source finite", set_at("source", (0, 1), np.nan), "source_band_major contains a non-finite value"),
    ("instance id", set_at("instance_ids", 2, 2), "instance_ids is out of range"),
    ("negative direct", set_at("direct_source", (1, 2), -1.0), "SIF source cannot be negative"),
    ("zero grid", set_at("grid_dims", (1, 0), 0), "SIF grid_dims must be positive"),
    ("grid overflow", set_at("grid_dims", 0, [2**31 - 1] * 3, cell_stride=2**20),
     "SIF instance cell size overflows size_t"),
    ("grid beyond stride", base_request(cell_stride=7), "SIF grid_dims must be positive and fit cell_stride"),
    ("flat bounds", set_at("bounds_max", (1, 2), 0.0), "SIF instance bounds must have positive extent"),
]


@pytest.mark.parametrize("name,request_dict,message", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refused_requests(leaf_backend, hooks, name, request_dict, message):
    with pytest.raises(ValueError) as raised:
        leaf_backend.assemble_sif_source(request_dict)
    assert str(raised.value) == message


def test_integer_keys_are_read_after_the_shape_rules(cpu, hooks):
    request = base_request(bounds_max=np.ones((3, 3)))
    del request["phi_bins"]
    with pytest.raises(ValueError, match="^bounds arrays must have shape"):
        cpu.assemble_sif_source(request)
    with pytest.raises(KeyError):
        cpu.assemble_sif_source({k: v for k, v in base_request().items() if k != "phi_bins"})
