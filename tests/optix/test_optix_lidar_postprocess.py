"""The lidar waveform kernels (active ranges, pulse convolution, peak slots) on waveforms of the test's own."""

import numpy as np
import pytest

BINS = 12
DR, MIN_RANGE = 0.5, 1.0


def run(hooks, raw, kernel=(1.0,), threshold=0.0, max_returns=4):
    raw = np.asarray(raw, np.float32)
    if raw.ndim == 2:
        raw = raw[:, :, None]
    pulses = raw.shape[0]
    origins = np.float32([[p, 0.0, 10.0] for p in range(pulses)])
    directions = np.tile(np.float32([0.0, 0.6, -0.8]), (pulses, 1))
    kernel = np.float32(kernel)
    out = hooks.lidar_postprocess(raw, kernel, origins, directions, (len(kernel) - 1) // 2, MIN_RANGE, DR, threshold,
                                  max_returns)
    assert out["error"] == 0
    return out


def spikes(*bins, value=1.0, width=BINS):
    row = np.zeros(width, np.float32)
    row[list(bins)] = value
    return row


def test_an_empty_pulse_has_no_range_no_convolution_and_no_peak(hooks):
    out = run(hooks, [np.zeros(BINS), spikes(5)], kernel=(0.25, 0.5, 0.25))
    assert out["ranges"].tolist() == [[BINS, -1], [5, 5]]
    np.testing.assert_array_equal(out["convolved"][0], -1.0)  # left as the caller cleared it
    assert out["counts"].tolist() == [0, 1]


@pytest.mark.parametrize("row, peaks", [
    (spikes(0, BINS - 1), []),                                  # the first and last bins are never peaks
    (spikes(0, 4, BINS - 1), [4]),
    (spikes(4, 5), []),                                         # a plateau of two equal bins
    (spikes(2, 6, 9), [2, 6, 9]),
    (np.float32([0, 1, 3, 1, 0, 2, 2.5, 0, 0, 0, 0, 0]), [2, 6]),
], ids=["ends", "ends_and_middle", "plateau", "three", "shapes"])
def test_peaks_are_strict_local_maxima_inside_the_window(hooks, row, peaks):
    out = run(hooks, [row])
    assert out["counts"][0] == len(peaks)
    slots = out["slots"][0, :len(peaks)]
    ranges = (np.float32(peaks) + 0.5) * DR + MIN_RANGE
    np.testing.assert_allclose(slots[:, 6], ranges, rtol=1e-6)
    np.testing.assert_allclose(slots[:, 3], row[peaks], rtol=1e-6)
    np.testing.assert_array_equal(slots[:, 4], np.arange(1, len(peaks) + 1))
    np.testing.assert_array_equal(slots[:, 5], len(peaks))
    # Position: origin + range * direction.
    np.testing.assert_allclose(slots[:, :3], np.float32([0, 0, 10]) + ranges[:, None] * np.float32([0, 0.6, -0.8]),
                               rtol=1e-6, atol=1e-6)
    np.testing.assert_array_equal(out["slots"][0, len(peaks):], -1.0)  # unwritten slots stay cleared


def test_more_peaks_than_returns_keep_the_first_in_bin_order(hooks):
    out = run(hooks, [spikes(2, 5, 8, 10)], max_returns=2)
    assert out["counts"][0] == 2
    np.testing.assert_allclose(out["slots"][0, :, 6], (np.float32([2, 5]) + 0.5) * DR + MIN_RANGE)
    np.testing.assert_array_equal(out["slots"][0, :, 5], 2)  # the capped count on every written slot
    np.testing.assert_array_equal(out["slots"][0, :, 7], 0)


def test_a_value_equal_to_the_threshold_is_no_peak(hooks):
    row = spikes(3, value=0.5) + spikes(7, value=0.75)
    out = run(hooks, [row], threshold=0.5)
    assert out["counts"][0] == 1
    assert out["slots"][0, 0, 6] == pytest.approx((7 + 0.5) * DR + MIN_RANGE)


def test_convolution_covers_the_active_part_widened_by_the_kernel(hooks):
    rng = np.random.default_rng(5)
    raw = np.zeros((2, BINS, 3), np.float32)
    raw[0, 4:7] = rng.uniform(0.1, 1.0, (3, 3))
    raw[1, 0:2] = rng.uniform(0.1, 1.0, (2, 3))
    kernel = np.float32([0.1, 0.2, 0.4, 0.2, 0.1])
    out = run(hooks, raw, kernel=kernel)
    assert out["ranges"].tolist() == [[4, 6], [0, 1]]
    for p, (lo, hi) in enumerate([(2, 8), (0, 3)]):
        for w in range(3):
            expected = np.convolve(raw[p, :, w], kernel[::-1], mode="same")
            np.testing.assert_allclose(out["convolved"][p, lo:hi + 1, w], expected[lo:hi + 1], rtol=1e-6,
                                       atol=1e-7)
        np.testing.assert_array_equal(out["convolved"][p, hi + 1:], -1.0)
        np.testing.assert_array_equal(out["convolved"][p, :lo], -1.0)
    # Peaks are found on the wavelength sums of the convolved waveform.
    summed = out["convolved"][0].sum(axis=1)
    assert out["slots"][0, 0, 3] == pytest.approx(summed[2:9].max(), rel=1e-6)
