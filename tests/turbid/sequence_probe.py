"""Calls one turbid entry point with one of its sequence arguments given as other kinds of sequence.

Run as a script in a child process: python sequence_probe.py ENTRY KIND... For each kind it prints a JSON
line {"kind": ..., "start": true} before the call, then {"kind": ..., "outcome": ...}: "same" when the
answer equals the one for a plain list, "different", or the exception's type and message. A crash thus
shows as a start without an outcome.
"""
import collections.abc
import copy
import json
import pathlib
import sys

import numpy as np

sys.path[:0] = [str(pathlib.Path(__file__).parent), str(pathlib.Path(__file__).parents[1])]

import turbid_processes  # noqa: E402
import vora_gpu as vora  # noqa: E402
from turbid_residency_requests import CUBE, CUBE_TRIANGLES, config, crown_request, state_dict  # noqa: E402

IDENTITY = {"domain_id", "state_token", "state_id"}


class Fresh(collections.abc.Sequence):
    """A sequence that builds a new object for its item on every access."""

    def __init__(self, items, make):
        self.items, self.make = list(items), make

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        return self.make(self.items[index])


def object_array(items, shape):
    array = np.empty(shape, object)
    array.reshape(-1)[:] = items
    return array


KINDS = {
    "tuple": lambda items, natural, make: tuple(items),
    "numpy": lambda items, natural, make: natural(items),
    "numpy_object": lambda items, natural, make: object_array(items, len(items)),
    "numpy_str": lambda items, natural, make: np.array(items).astype(str),
    "object_2d": lambda items, natural, make: object_array(items, (1, len(items))),
    "fresh": lambda items, natural, make: Fresh(items, make),
    "generator": lambda items, natural, make: (item for item in items),
}


def plain(value):
    """The answer without identifiers that differ from call to call, as comparable Python values."""
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items() if k not in IDENTITY}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, np.ndarray):
        return value.tolist()
    return value


def relations():
    part = dict(part_id=200, owner_id=100, medium_id=3, alias_medium_id=2**64 - 1, domain_key=1,
                backend_instance_id=0, bounds_min=[0, 0, 0], bounds_max=[1, 1, 1], volume=1.0,
                vertex_offset=0, vertex_count=8, triangle_offset=0, triangle_count=12)
    return dict(contract_revision=1, relation_revision=1,
                owners=[dict(owner_id=100, instance_id=1, component_id=2, medium_id=3, domain_key=1)],
                parts=[part], overlaps=np.zeros((0, 2), np.uint64), vertices=CUBE, triangles=CUBE_TRIANGLES)


def description():
    return dict(request=crown_request(1), config=config(16))


def crown_state():
    """A scene holding the unit-cube crown and a committed state of it."""
    scene = vora.EmbreeSceneManager()
    domain = vora._build_turbid_domains_embree(scene, [description()], relations())[0]["domain_id"]
    ids = vora._debug_turbid_domain_samples_embree(scene, domain)["sample_id"]
    temperatures = np.linspace(290.0, 300.0, len(ids))
    return scene, vora._build_turbid_state_embree(scene, domain, state_dict(len(ids), temperatures)), ids


def components_entry(call):
    return crown_request(1)["components"], object_array_of_dicts, copy.deepcopy, call


def object_array_of_dicts(items):
    return object_array(items, len(items))


def sampling_components():
    scene = vora.EmbreeSceneManager()
    return components_entry(lambda seq: vora._debug_turbid_samples_embree(
        scene, dict(crown_request(1), components=seq), "preview", 1, 16, 0)["payload"])


def domain_components():
    return components_entry(lambda seq: vora._build_turbid_domain_embree(
        vora.EmbreeSceneManager(), dict(crown_request(1), components=seq), config(16)))


def batch_descriptions():
    return [description()], object_array_of_dicts, copy.deepcopy, lambda seq: vora._build_turbid_domains_embree(
        vora.EmbreeSceneManager(), seq)


def relation_entries(key):
    def call(seq):
        scene = vora.EmbreeSceneManager()
        out = vora._build_turbid_domains_embree(scene, [description()], dict(relations(), **{key: seq}))
        return out, vora._debug_turbid_scene_relations_embree(scene)
    return relations()[key], object_array_of_dicts, copy.deepcopy, call


def sample_ids():
    scene, token, ids = crown_state()
    return ([int(i) for i in ids[:6]], lambda items: np.array(items, np.uint64), np.uint64,
            lambda seq: vora._aggregate_turbid_state_embree(scene, token, ["temperature"], "samples", seq)["samples"])


def field_names():
    scene, token, _ = crown_state()
    return (["temperature", "an"], np.array, lambda name: "".join(name),
            lambda seq: vora._aggregate_turbid_state_embree(scene, token, seq, "components", None)["groups"])


def radiation_owners():
    scene = vora.EmbreeSceneManager()
    scene.add_material(0, 0)
    scene.set_optical_turbid_media([1.0], [0], [1], [0.05], [0])
    scene.add_instance(scene.add_mesh(CUBE, np.zeros((0, 3), np.float32), CUBE_TRIANGLES.astype(np.int32), 0))
    scene.build()
    domain = vora._build_turbid_domains_embree(scene, [description()], relations())[0]["domain_id"]
    return ([turbid_processes.radiation_owner()], object_array_of_dicts, copy.deepcopy,
            lambda seq: vora._execute_turbid_radiation_field_embree(
                scene, domain, turbid_processes.radiation_request(owners=seq))["groups"])


ENTRIES = {
    "sampling components": sampling_components,
    "domain components": domain_components,
    "batch descriptions": batch_descriptions,
    "relation owners": lambda: relation_entries("owners"),
    "relation parts": lambda: relation_entries("parts"),
    "sample ids": sample_ids,
    "field names": field_names,
    "radiation owners": radiation_owners,
}


def main(entry, kinds):
    items, natural, make, call = ENTRIES[entry]()
    reference = plain(call(list(items)))
    for kind in kinds:
        print(json.dumps({"kind": kind, "start": True}), flush=True)
        try:
            outcome = "same" if plain(call(KINDS[kind](items, natural, make))) == reference else "different"
        except Exception as error:  # noqa: BLE001 - the kind of failure is the outcome
            outcome = f"{type(error).__name__}: {error}"
        print(json.dumps({"kind": kind, "outcome": outcome}), flush=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
