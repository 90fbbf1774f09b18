def test_fresh_material_record_is_zero(hooks):
    kind, params, n_cti, n_cts, n_dphi, n_cos, table_values = hooks.fresh_material_record()
    assert (kind, n_cti, n_cts, n_dphi, n_cos, table_values) == (0, 0, 0, 0, 0, 0)
    assert params == [0.0] * 16
