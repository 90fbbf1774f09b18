import threading
import time

import numpy as np


def test_scene_changes_wait_for_a_running_trace(scene, geo):
    """A trace runs without the interpreter lock; rebuilds from another thread
    must neither free the scene under it nor change it halfway through."""
    scene.add_mesh(geo.SQUARE_VERTICES * 100, geo.NO_NORMALS, geo.SQUARE_TRIANGLES)
    scene.add_instance(0, 0, 0, 1)
    scene.build()
    rng = np.random.default_rng(3)
    origins = np.column_stack([rng.uniform(1, 99, (100_000, 2)), np.full(100_000, 10)]).astype(np.float32)
    directions = np.tile(np.float32([0, 0, -1]), (100_000, 1))
    stop = threading.Event()
    failures = []
    batches = []

    def trace():
        while not stop.is_set():
            try:
                result = scene.trace_closest(origins, directions)
            except RuntimeError as error:
                # Between a change and the next build a trace is refused, never run on the old structure.
                if str(error).startswith("cannot trace the built geometry"):
                    continue
                failures.append(error)
                return
            except Exception as error:  # reported below
                failures.append(error)
                return
            batches.append(np.unique(result["t"]).tolist())

    tracer = threading.Thread(target=trace)
    tracer.start()
    deadline = time.monotonic() + 1.5
    height = 1
    changes = 0
    while (time.monotonic() < deadline or len(batches) < 5) and not failures:
        height = 3 - height
        scene.update_instance_transform(0, geo.affine(translation=(0, 0, height)))
        if changes < 200:
            # Grows the mesh and instance tables that a trace reads.
            mesh = scene.add_mesh(geo.SQUARE_VERTICES, geo.NO_NORMALS, geo.SQUARE_TRIANGLES)
            scene.add_instance(mesh, 500, 500, 0)
        scene.build()
        changes += 1
    stop.set()
    tracer.join()
    assert not failures
    # Every batch saw one whole scene: one height for all of its rays.
    assert all(batch in ([9.0], [8.0]) for batch in batches)
    assert {9.0, 8.0} <= {batch[0] for batch in batches}
