/*
 * Connects a radiation request to the native leaf transport and back.
 * prepare_turbid_radiation_transport expands the resident sampling into per-sample positions,
 * normals, transport ids and active-media lists, plus one optics row per resident medium. The
 * native run then yields a result view, and assemble_turbid_radiation_state checks its shape
 * against the same sampling and request. It then builds a radiation-stage state whose sunlit and
 * shaded branches hold each sample's absorbed sums. zeroed_turbid_state gives the starting state,
 * so columns without a written value stay zero.
 */
#include "turbid/process/turbid_radiation_transport.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "process/leaf_physiology_model.h"
#include "process/request_checks.h"
#include "turbid/domain/turbid_domain_storage.h"
#include "turbid/process/turbid_process_requests.h"
#include "turbid/process/turbid_radiation_owners.h"
#include "turbid/process/turbid_radiation_sample.h"

namespace vora::backend {
namespace {

using turbid::TurbidWorkflowStage;

// Every column becomes n zeros and every sample is flagged converged (1).
void zero_branch(TurbidStateBranch& branch, std::uint64_t n) {
    for (auto& column : branch.columns) {
        column.assign(n, 0.0f);
    }
    branch.converged.assign(n, 1);
}

// Fields index columns by their enum value, so branch.columns must hold one column per
// TurbidStateField.
float& cell(TurbidStateBranch& branch, TurbidStateField field, std::uint64_t s) {
    return branch.columns[static_cast<std::size_t>(field)][s];
}

}  // namespace

TurbidStateSoA zeroed_turbid_state(std::uint64_t samples, TurbidWorkflowStage stage, std::uint64_t workflow_revision) {
    TurbidStateSoA state;
    state.p_sun.assign(samples, 0.0f);
    zero_branch(state.sunlit, samples);
    zero_branch(state.shaded, samples);
    state.stage = static_cast<std::uint8_t>(stage);
    state.workflow_revision = workflow_revision;
    return state;
}

TurbidRadiationTransportInput prepare_turbid_radiation_transport(const TurbidDomainStorage::Resident& resident,
                                                                 const OwnedTurbidRadiationRequest& request,
                                                                 std::uint64_t resident_media_count) {
    // Validating first bounds band_count and the span lengths used below.
    const TurbidDomainDescriptor& descriptor = turbid_descriptor(resident);
    request.validate(descriptor);
    if (resident_media_count == 0) {
        throw std::invalid_argument("Turbid radiation requires resident optical media");
    }
    const auto& sampling = resident.sampling;
    // Each per-sample array is indexed by global sample s; positions and normals take 3 floats per
    // sample.
    const std::uint64_t n = sampling.samples.size();
    const std::uint64_t owners = request.owners.count;
    const std::uint64_t bands = request.band_count;
    TurbidRadiationTransportInput t;
    t.positions.resize(3 * n);
    t.normals.resize(3 * n);
    t.medium_ids.resize(n);
    t.instance_ids.resize(n);
    std::vector<std::uint64_t> owner_media;
    for (std::uint64_t i = 0; i < owners; ++i) {
        const TurbidRadiationOwner& o = request.owners.data[i];
        owner_media.push_back(o.medium_id);
        // Owner i's samples are the range owner_offsets[i] to owner_offsets[i + 1], and all of
        // them share the owner's transport ids.
        for (std::uint64_t s = sampling.owner_offsets[i]; s < sampling.owner_offsets[i + 1]; ++s) {
            const auto& sample = sampling.samples[s];
            std::copy_n(sample.position, 3, &t.positions[3 * s]);
            std::copy_n(sample.normal, 3, &t.normals[3 * s]);
            t.medium_ids[s] = o.transport_medium_id;
            t.instance_ids[s] = o.transport_instance_id;
        }
    }
    const auto runs =
        turbid_owner_runs(descriptor, owner_media, "Turbid radiation overlap references an unknown owner");
    // Unlike the per-owner table in build_owner_transport, these offsets are per sample, n + 1
    // entries in all.
    t.active_offsets.reserve(n + 1);
    t.active_offsets.push_back(0);
    std::uint64_t total = 0;
    for (std::uint64_t o = 0; o < owners; ++o) {
        const std::vector<std::size_t>& list = runs[o];
        const std::uint64_t count = sampling.owner_offsets[o + 1] - sampling.owner_offsets[o];
        // Example: an owner with 2 samples and run {0, 1} adds 4 entries, and its two offsets
        // advance by 2 each.
        const std::uint64_t entries = checked_product({count, list.size()}, "Turbid radiation expanded active media");
        // The subtraction form keeps the overflow check itself from wrapping.
        if (entries > native_index_limit - total) {
            throw std::overflow_error("Turbid radiation active-medium index overflow");
        }
        total += entries;
        for (std::uint64_t s = 0; s < count; ++s) {
            // Every sample repeats its owner's full run, with the owner first.
            for (const std::size_t p : list) {
                t.active_medium_ids.push_back(request.owners.data[p].transport_medium_id);
                t.active_instance_ids.push_back(request.owners.data[p].transport_instance_id);
            }
            t.active_offsets.push_back(static_cast<std::int32_t>(t.active_medium_ids.size()));
        }
    }
    const std::uint64_t optics = checked_product({resident_media_count, bands}, "Turbid radiation medium optics");
    t.reflectance.assign(optics, 0.0f);
    t.back_reflectance.assign(optics, 0.0f);
    t.transmittance.assign(optics, 0.0f);
    // Uses the same first-writer rule as build_owner_transport: media named by no owner stay zero,
    // and a shared medium must repeat identical optics.
    std::vector<std::uint8_t> named(resident_media_count, 0);
    for (std::uint64_t i = 0; i < owners; ++i) {
        const std::int32_t m = request.owners.data[i].transport_medium_id;
        if (m < 0 || static_cast<std::uint64_t>(m) >= resident_media_count) {
            throw std::invalid_argument("Turbid transport medium ID is not resident in the scene");
        }
        const float* rows[3] = {request.reflectance.data + i * bands, request.back_reflectance.data + i * bands,
                                request.transmittance.data + i * bands};
        // The check above makes m non-negative, so m * bands is a valid row start.
        float* targets[3] = {&t.reflectance[m * bands], &t.back_reflectance[m * bands], &t.transmittance[m * bands]};
        if (!named[m]) {
            named[m] = 1;
            for (int k = 0; k < 3; ++k) {
                std::copy_n(rows[k], bands, targets[k]);
            }
            continue;
        }
        for (int k = 0; k < 3; ++k) {
            // Compared bitwise-equal per float, with no tolerance.
            if (!std::equal(rows[k], rows[k] + bands, targets[k])) {
                throw std::invalid_argument("shared Turbid transport medium has conflicting optics");
            }
        }
    }
    t.sky_radiance.assign(request.sky_radiance.data, request.sky_radiance.data + bands);
    return t;
}

TurbidStateSoA assemble_turbid_radiation_state(const TurbidDomainStorage::Resident& resident,
                                               const OwnedTurbidRadiationRequest& request,
                                               const TurbidLeafRRTNativeResultView& view) {
    request.validate(turbid_descriptor(resident));
    const auto& sampling = resident.sampling;
    const std::uint64_t n = sampling.samples.size();
    const std::uint64_t bands = request.band_count;
    // Example: 4 samples and 3 bands give 12 cells per absorbed spectrum.
    const std::uint64_t cells = checked_product({n, bands}, "Turbid radiation state");
    // The view must match this sampling and band count, and every input pointer must be set before
    // any read.
    if (view.samples != n || view.bands != bands || !view.total_top || !view.total_bottom || !view.direct_top ||
        !view.direct_bottom || !view.p_sun) {
        throw std::invalid_argument("native Turbid leaf-RRT result shape mismatch");
    }
    TurbidStateSoA state = zeroed_turbid_state(n, TurbidWorkflowStage::radiation, request.workflow_revision);
    // p_sun is copied raw here and clamped per sample below.
    state.p_sun.assign(view.p_sun, view.p_sun + n);
    TurbidRadiationSpectrum& spectrum = state.spectrum;
    spectrum.wavelengths.assign(request.wavelengths.data, request.wavelengths.data + bands);
    spectrum.band_widths.assign(request.band_widths.data, request.band_widths.data + bands);
    spectrum.absorbed_sw_direct.assign(cells, 0.0f);
    spectrum.absorbed_sw_diffuse.assign(cells, 0.0f);
    // Only samples inside an owner's range are written; the rest keep the zeros from
    // zeroed_turbid_state.
    for (std::uint64_t o = 0; o < request.owners.count; ++o) {
        for (std::uint64_t s = sampling.owner_offsets[o]; s < sampling.owner_offsets[o + 1]; ++s) {
            // Clamped to [0, 1] and written back, so the stored p_sun matches the value used in
            // the split.
            const float p = std::clamp(state.p_sun[s], 0.0f, 1.0f);
            state.p_sun[s] = p;
            // The view is band-major (b * n + s) while the outputs are sample-major (s * bands +
            // b). With n = 4 and bands = 3, sample 1 band 2 reads element 9 and writes element 5.
            const TurbidRadiationSampleInputs inputs{
                view.total_top, view.total_bottom, view.direct_top, view.direct_bottom,
                request.reflectance.data + o * bands, request.back_reflectance.data + o * bands,
                request.transmittance.data + o * bands, request.wavelengths.data, n, bands};
            const TurbidRadiationSampleSums sums = assemble_turbid_radiation_sample(
                inputs, s, p, spectrum.absorbed_sw_direct.data() + s * bands, spectrum.absorbed_sw_diffuse.data() + s * bands);
            const auto [sun_top, sun_bottom, shade_top, shade_bottom, sun_par, shade_par] = sums;
            cell(state.sunlit, TurbidStateField::absorbed_sw_top, s) = static_cast<float>(sun_top);
            cell(state.sunlit, TurbidStateField::absorbed_sw_bottom, s) = static_cast<float>(sun_bottom);
            // The sunlit absorbed_sw_direct column stores the top plus bottom sum.
            cell(state.sunlit, TurbidStateField::absorbed_sw_direct, s) = static_cast<float>(sun_top + sun_bottom);
            cell(state.sunlit, TurbidStateField::apar, s) = static_cast<float>(sun_par);
            cell(state.shaded, TurbidStateField::absorbed_sw_top, s) = static_cast<float>(shade_top);
            cell(state.shaded, TurbidStateField::absorbed_sw_bottom, s) = static_cast<float>(shade_bottom);
            // The shaded branch stores its own top plus bottom sum in this column.
            cell(state.shaded, TurbidStateField::absorbed_sw_direct, s) =
                static_cast<float>(shade_top + shade_bottom);
            cell(state.shaded, TurbidStateField::apar, s) = static_cast<float>(shade_par);
        }
    }
    // The spectrum is checked against n before the state is returned.
    spectrum.validate(n);
    return state;
}

}  // namespace vora::backend
