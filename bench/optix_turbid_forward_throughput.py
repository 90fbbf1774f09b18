"""Forward photon transport through a turbid crown layer on the OptiX backend (GPU host layer) against
the CPU forward renderer.

The forest of optix_forward_throughput under the crown layer of optical turbid medium of
optix_backward_throughput, the same photons on both backends, each with one worker per hardware
thread, so the ratio of run times is the ratio of photons per second. Prints the ratio only.
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from optix_forward_throughput import forward_ratio  # noqa: E402


def main():
    ratio, worst = forward_ratio(turbid=True)
    print(f"turbid forward photons/s, OptiX host layer over CPU: {ratio:.2f}; "
          f"largest grid difference {worst:.1e} of the grid maximum")


if __name__ == "__main__":
    main()
