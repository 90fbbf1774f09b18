"""Checks of the turbid and joint functions over every value of a request in turn replaced by a malformed
one (another shape, dtype, stride or container, a Sequence that builds its items on access, extreme
numbers) give a well-formed result or a Python exception, never a crash or a hang. The parsers are
shared by the three backends; the CPU entry points drive them here."""
from collections.abc import Sequence

import numpy as np
import pytest
import joint_requests as jr
from api_properties import outcome
from turbid_residency_requests import FIELDS, config, crown_request, state_dict

# NumPy warns when a malformed float array is cast to the integer arrays a parser asks for.
pytestmark = pytest.mark.filterwarnings("ignore:invalid value encountered in cast:RuntimeWarning")


class Rebuilding(Sequence):
    """A sequence that hands out a fresh copy of its item on every access."""

    def __init__(self, items):
        self._items = list(items)

    def __len__(self):
        return len(self._items)

    def __getitem__(self, index):
        item = self._items[index]
        if isinstance(item, dict):
            return dict(item)
        return np.array(item) if isinstance(item, (np.ndarray, list)) else item


def strided(value):
    array = np.asarray(value)
    if array.ndim == 0:
        return array
    return np.repeat(array, 2, axis=0)[::2]


MALFORMATIONS = {
    "array": np.asarray,
    "object_array": lambda v: np.array(list(v) if isinstance(v, (list, tuple)) else [v], dtype=object),
    "string_array": lambda v: np.asarray(v).astype(str),
    "tuple": lambda v: tuple(v) if isinstance(v, (list, tuple, np.ndarray)) else (v,),
    "rebuilding": lambda v: Rebuilding(v if isinstance(v, (list, tuple, np.ndarray)) else [v]),
    "strided": strided,
    "float64": lambda v: np.asarray(v, dtype=np.float64) if not isinstance(v, (dict, str)) else v,
    "int8": lambda v: np.asarray(v).astype(np.int8) if not isinstance(v, (dict, str, list)) else v,
    "two_d": lambda v: np.asarray(v)[np.newaxis] if not isinstance(v, (dict, str)) else [v],
    "empty": lambda v: [],
    "none": lambda v: None,
    "string": lambda v: "x",
    "nan": lambda v: float("nan"),
    "huge": lambda v: 2**63,
    "negative": lambda v: -1,
    "generator": lambda v: (x for x in (v if isinstance(v, (list, tuple)) else [v])),
}


def paths(container, prefix=()):
    """Every key path of the nested dict/list container, containers included."""
    keys = container.keys() if isinstance(container, dict) else range(len(container))
    for key in keys:
        yield prefix + (key,)
        child = container[key]
        if isinstance(child, (dict, list)):
            yield from paths(child, prefix + (key,))


def malformed_variants(make):
    """Each value of make() in turn replaced by each malformed form of it (where that form exists)."""
    for path in list(paths(make())):
        for name in sorted(MALFORMATIONS):
            container = make()
            node = container
            for key in path[:-1]:
                node = node[key]
            try:
                with np.errstate(invalid="ignore", over="ignore"):
                    node[path[-1]] = MALFORMATIONS[name](node[path[-1]])
            except (TypeError, ValueError):
                continue
            yield container


def try_call(call):
    try:
        outcome(call, False)
    except (KeyError, AttributeError) as error:  # a missing or non-mapping dict entry
        assert str(error)


@pytest.fixture(scope="module")
def crown_scene(vora):
    scene = vora.EmbreeSceneManager()
    domain = vora._build_turbid_domain_embree(scene, crown_request(1), config(64))["domain_id"]
    return scene, domain


def test_domain_builds_with_a_malformed_value(vora):
    scene = vora.EmbreeSceneManager()
    for request in malformed_variants(lambda: crown_request(3)):
        try_call(lambda: vora._build_turbid_domain_embree(scene, request, config(16)))
    for cfg in malformed_variants(lambda: config(16)):
        try_call(lambda: vora._build_turbid_domain_embree(scene, crown_request(3), cfg))


def test_states_and_aggregates_with_a_malformed_value(vora, crown_scene):
    scene, domain = crown_scene
    ids = vora._debug_turbid_domain_samples_embree(scene, domain)["sample_id"]
    n = len(ids)
    token = vora._build_turbid_state_embree(scene, domain, state_dict(n, np.full(n, 300.0)))
    for state in malformed_variants(lambda: state_dict(n, np.full(n, 300.0))):
        try_call(lambda: vora._build_turbid_state_embree(scene, domain, state))
    token = vora._build_turbid_state_embree(scene, domain, state_dict(n, np.full(n, 300.0)))
    for args in malformed_variants(lambda: [dict(token), ["apar", "temperature"], "samples",
                                            [int(i) for i in ids[:3]]]):
        try_call(lambda: vora._aggregate_turbid_state_embree(scene, *args))
    # The scene still answers a well-formed call.
    assert vora._aggregate_turbid_state_embree(scene, token, FIELDS[:2], "components", None)


def test_joint_requests_with_a_malformed_value(vora):
    scene = vora.EmbreeSceneManager()
    scene.add_material(0, 0)
    quad = np.float32([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]])
    scene.add_instance(scene.add_mesh(quad, np.zeros((0, 3), np.float32), np.int32([[0, 1, 2], [0, 2, 3]]), 0))
    scene.build()
    for request in malformed_variants(lambda: jr.joint_request(2, sky_lw_radiance=100.0, max_iterations=1,
                                                              rays_per_element=1, max_depth=1)):
        try_call(lambda: vora._execute_joint_thermo_physiology_embree(scene, request))
