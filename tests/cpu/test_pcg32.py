import numpy as np


def test_reference_sequence_of_seed_42_54(hooks):
    outputs, _, increment = hooks.pcg32_outputs(42, 54, 6)
    assert outputs == [0xA15C02B7, 0x7B47F409, 0xBA1D3330, 0x83D2F293, 0xBFA4784B, 0xCBED606E]
    assert increment == 2 * 54 + 1


def test_streams_differ_by_sequence_and_repeat_by_seed(hooks):
    a, _, _ = hooks.pcg32_outputs(7, 1, 64)
    b, _, _ = hooks.pcg32_outputs(7, 2, 64)
    again, _, _ = hooks.pcg32_outputs(7, 1, 64)
    assert a == again and a != b


def test_uniforms_are_rounded_outputs_scaled_by_two_to_minus_32(hooks):
    outputs, _, _ = hooks.pcg32_outputs(2024, 11, 4096)
    uniforms = hooks.pcg32_uniforms(2024, 11, 4096)
    expected = np.array(outputs, dtype=np.uint32).astype(np.float32) * np.float32(2.0**-32)
    np.testing.assert_array_equal(uniforms, expected)
    assert uniforms.min() >= 0.0 and uniforms.max() <= 1.0
