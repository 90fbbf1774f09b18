#version 460
// SIF finalisation, one invocation per element: a port of
// finalize_sif_elements in src/process/sif_process_finalization.cpp.

layout(local_size_x = 128) in;

layout(set = 0, binding = 0) readonly buffer AbsorbedTop { float absorbed_top[]; };
layout(set = 0, binding = 1) readonly buffer AbsorbedBottom { float absorbed_bottom[]; };
layout(set = 0, binding = 2) readonly buffer MaterialIds { int material_ids[]; };
layout(set = 0, binding = 3) readonly buffer MaterialPhiF { float material_phi_f[]; };
layout(set = 0, binding = 4) readonly buffer Selected { int selected_band_indices[]; };
layout(set = 0, binding = 5) readonly buffer ElementPhiF { float element_phi_f[]; };
layout(set = 0, binding = 6) writeonly buffer PhiF { float phi_f_out[]; };
layout(set = 0, binding = 7) writeonly buffer TopOut { float top_out[]; };
layout(set = 0, binding = 8) writeonly buffer BottomOut { float bottom_out[]; };

layout(push_constant) uniform Push {
    int n_elements;
    int n_bands;
    int n_selected_bands;
    uint element_yields;
} pc;

void main() {
    uint i = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    if (i >= uint(pc.n_elements)) {
        return;
    }
    int material = material_ids[i];
    phi_f_out[i] = pc.element_yields != 0u ? element_phi_f[i] : material >= 0 ? material_phi_f[material] : 0.0;
    uint bands = uint(pc.n_bands);
    uint selected = uint(pc.n_selected_bands);
    for (uint j = 0; j < selected; ++j) {
        uint band = uint(selected_band_indices[j]);
        top_out[i * selected + j] = absorbed_top[i * bands + band];
        bottom_out[i * selected + j] = absorbed_bottom[i * bands + band];
    }
}
