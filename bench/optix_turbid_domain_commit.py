"""Cost of committing one new turbid domain of 10,000 leaf samples into an
OptiX scene manager on the GPU host layer (pruning, two device allocations,
two uploads, table swap) over the raw time of allocating and copying the same
bytes through the layer. Both are timed in one process, alternating, best of
several rounds. Prints the ratio measured in this run; absolute times are
noise."""

import sys
from pathlib import Path

import _vora_testing as hooks
import vora_gpu

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from turbid_residency_requests import config, crown_request  # noqa: E402

BUDGET = 10_000
ROUNDS = 30


def main():
    context = vora_gpu.OptiXContext()
    scene = vora_gpu.SceneManager(context)
    cpu = vora_gpu.EmbreeSceneManager()
    request_config = dict(config(BUDGET), max_samples_per_leaf_cell=64)
    domain = vora_gpu._build_turbid_domain_embree(cpu, crown_request(1), request_config)
    commit, copy = hooks.optix_turbid_domain_commit_seconds(scene, cpu, domain["domain_id"], ROUNDS)
    print(f"samples: {domain['sample_count']} ({domain['sample_count'] * 96} bytes)")
    print(f"domain commit / raw allocate-and-copy of the same bytes: {commit / copy:.2f}x (goal <= 2x)")


if __name__ == "__main__":
    main()
