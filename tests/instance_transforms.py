"""The instance-transform rule of every scene class, checked the same way on the CPU,
Vulkan and OptiX scenes: a transform with an entry that is not finite or whose
magnitude exceeds 1e18 is refused wherever a transform comes in."""
import numpy as np
import pytest

UNREPRESENTABLE = [np.nan, np.inf, -np.inf, 1e30, 3e38]
REFUSAL = "^instance transform entries must be finite and of magnitude at most 1e18$"


def check_unrepresentable_transform_is_refused(scene, value):
    """scene holds mesh 0 and one instance of it: every way a transform comes in
    refuses one holding value, and the instances stay as they were."""
    good = np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1])
    bad = good.copy()
    bad[5] = value
    for call in (lambda: scene.update_instance_transform(0, bad),
                 lambda: scene.add_instance_xform(0, bad),
                 lambda: scene.add_instances_xform(0, np.stack([good, bad])),
                 lambda: scene.add_instance(0, 0, 0, float(value))):
        with pytest.raises(ValueError, match=REFUSAL):
            call()
    assert scene.num_instances() == 1
