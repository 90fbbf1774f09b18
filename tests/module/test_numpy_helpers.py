import gc

import numpy as np
import pytest


@pytest.mark.parametrize("maker,values,dtype", [
    ("float_vector_to_array", [1.5, -2.0, 3.25], np.float32),
    ("uint64_vector_to_array", [0, 2**64 - 1, 7], np.uint64),
    ("uint32_vector_to_array", [0, 2**32 - 1, 7], np.uint32),
    ("uint8_vector_to_array", [0, 255, 7], np.uint8),
    ("float_array_1d_from_data", [1.0, 2.0], np.float32),
])
def test_vectors_become_owning_arrays(hooks, maker, values, dtype):
    array = getattr(hooks, maker)(values)
    assert array.dtype == dtype and array.shape == (len(values),)
    assert array.flags.c_contiguous and array.flags.owndata and array.flags.writeable
    np.testing.assert_array_equal(array, np.array(values, dtype=dtype))
    empty = getattr(hooks, maker)([])
    assert empty.shape == (0,) and empty.dtype == dtype


@pytest.mark.parametrize("maker,dtype", [
    ("make_float_array", np.float32), ("make_uint64_array", np.uint64), ("float_array_from_data", np.float32)])
def test_shaped_arrays_are_c_ordered(hooks, maker, dtype):
    array = getattr(hooks, maker)([2, 3], [0, 1, 2, 3, 4, 5])
    assert array.shape == (2, 3) and array.dtype == dtype
    assert array.strides == (3 * array.itemsize, array.itemsize)
    np.testing.assert_array_equal(array[0], [0, 1, 2])
    cube = getattr(hooks, maker)([2, 1, 2], [0, 1, 2, 3])
    np.testing.assert_array_equal(cube.ravel(), [0, 1, 2, 3])


def test_results_outlive_their_sources(hooks):
    arrays = [hooks.float_vector_to_array([float(i)] * 1000) for i in range(50)]
    gc.collect()
    for i, array in enumerate(arrays):
        assert np.all(array == i)


@pytest.mark.parametrize("reader,dtype", [("rank_one_float_array", np.float32), ("rank_one_uint8_array", np.uint8)])
def test_rank_one_readers(hooks, reader, dtype):
    read = getattr(hooks, reader)
    array = read({"values": [1, 2, 3], "other": 0}, "values")
    assert array.dtype == dtype and array.shape == (3,) and array.flags.c_contiguous
    np.testing.assert_array_equal(array, [1, 2, 3])
    strided = read({"values": np.arange(10, dtype=np.float64)[::2]}, "values")
    np.testing.assert_array_equal(strided, [0, 2, 4, 6, 8])
    for bad in (np.zeros((2, 2)), 5.0):
        with pytest.raises(ValueError, match=r"^values must be rank one$"):
            read({"values": bad}, "values")
    with pytest.raises(KeyError):
        read({}, "values")
    with pytest.raises(ValueError):
        read({"values": ["not a number"]}, "values")
