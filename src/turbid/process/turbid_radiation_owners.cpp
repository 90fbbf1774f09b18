/*
 * Builds the per-owner transport record for a turbid radiation run from a resident domain and a
 * radiation request. turbid_owner_runs maps each owner, via the descriptor's overlap table, to the
 * list of owner indices active around it. build_owner_transport flattens those lists into
 * per-owner offsets, counts samples times active media against the int32 index limit, and scatters
 * each owner's optics into one row per optical medium. That scatter refuses media shared with
 * different values. The two prepare_turbid_radiation_owners overloads validate their request first
 * and then adapt it into the same view.
 */
#include "turbid/process/turbid_radiation_owners.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "process/request_checks.h"

namespace vora::backend {

std::vector<std::vector<std::size_t>> turbid_owner_runs(const TurbidDomainDescriptor& descriptor,
                                                        const std::vector<std::uint64_t>& owner_medium_ids,
                                                        const char* unknown_owner) {
    // emplace does not overwrite, so if two owners share a medium id, overlap entries resolve to
    // the lower owner index.
    std::unordered_map<std::uint64_t, std::size_t> by_medium;
    for (std::size_t i = 0; i < owner_medium_ids.size(); ++i) {
        by_medium.emplace(owner_medium_ids[i], i);
    }
    std::vector<std::vector<std::size_t>> runs;
    runs.reserve(owner_medium_ids.size());
    // Example: owner medium ids {10, 20, 30}, overlap_offsets {0, 2, 2, 3}, overlap_medium_ids
    // {20, 10, 10}. This gives runs {0, 1}, {1} and {2, 0}; owner 0's own entry 10 is dropped as a
    // repeat.
    for (std::size_t o = 0; o < owner_medium_ids.size(); ++o) {
        std::vector<std::size_t> run{o};
        // An owner without a following offset keeps a run of just itself.
        if (descriptor.overlap_offsets.count > o + 1) {
            for (std::uint64_t k = descriptor.overlap_offsets.data[o]; k < descriptor.overlap_offsets.data[o + 1];
                 ++k) {
                const auto found = by_medium.find(descriptor.overlap_medium_ids.data[k]);
                if (found == by_medium.end()) {
                    throw std::invalid_argument(unknown_owner);
                }
                // Linear search keeps the first mention and the owner itself in front. Runs are
                // short, so this costs little.
                if (std::find(run.begin(), run.end(), found->second) == run.end()) {
                    run.push_back(found->second);
                }
            }
        }
        runs.push_back(std::move(run));
    }
    return runs;
}

namespace {

// The request fields the owner tables read, from either request record.
template <typename Owner>
struct OwnerRequestView {
    // Raw pointers, so both request types, which store their arrays differently, feed the same
    // builder.
    const Owner* owners;
    std::size_t owner_count;
    std::uint64_t bands;
    const float* reflectance;
    const float* back_reflectance;
    const float* transmittance;
    const float* sky_radiance;
};

template <typename Owner>
TurbidRadiationOwnerTransport build_owner_transport(const TurbidDomainStorage::Resident& resident,
                                                    const OwnerRequestView<Owner>& request,
                                                    std::uint64_t optical_medium_count) {
    // Checked before any work so a scene without optical media fails with a clear message rather
    // than an empty optics table.
    const TurbidDomainDescriptor& descriptor = resident.request.request.descriptor;
    if (optical_medium_count == 0) {
        throw std::invalid_argument("Turbid radiation requires resident optical media");
    }
    TurbidRadiationOwnerTransport t;
    std::vector<std::uint64_t> owner_media;
    for (std::size_t i = 0; i < request.owner_count; ++i) {
        owner_media.push_back(request.owners[i].medium_id);
        t.owner_transport_medium_ids.push_back(request.owners[i].transport_medium_id);
        t.owner_transport_instance_ids.push_back(request.owners[i].transport_instance_id);
    }
    const auto runs =
        turbid_owner_runs(descriptor, owner_media, "Turbid radiation overlap references an unknown owner");
    // Offsets and ids go out as int32, so the running total must stay at or below 2^31 - 1.
    constexpr std::uint64_t index_limit = 2147483647ull;
    const std::vector<std::uint64_t>& offsets = resident.sampling.owner_offsets;
    // active_media_offsets gets one entry per sampling owner plus a leading 0. Owner c's active
    // media are active_medium_ids[offsets[c], offsets[c + 1]).
    t.active_media_offsets.push_back(0);
    for (std::size_t c = 0; c < resident.sampling.owners.size(); ++c) {
        // at() throws std::out_of_range if the sampling has more owners than the request supplied.
        const std::vector<std::size_t>& active = runs.at(c);
        for (const std::size_t member : active) {
            t.active_medium_ids.push_back(request.owners[member].transport_medium_id);
            t.active_instance_ids.push_back(request.owners[member].transport_instance_id);
        }
        t.active_media_offsets.push_back(static_cast<std::int32_t>(t.active_medium_ids.size()));
        const std::uint64_t samples = offsets[c + 1] - offsets[c];
        // Example: 100 samples and a run of 3 active owners count as 300 expanded entries.
        const std::uint64_t expanded = checked_product({samples, active.size()}, "Turbid radiation expanded active media");
        // Written as a subtraction so the check cannot itself overflow.
        if (expanded > index_limit - t.expanded_active_media) {
            throw std::overflow_error("Turbid radiation active-medium index overflow");
        }
        t.expanded_active_media += expanded;
    }
    const std::uint64_t bands = request.bands;
    const std::uint64_t rows = checked_product({optical_medium_count, bands}, "Turbid radiation medium optics");
    t.medium_reflectance.assign(rows, 0.0f);
    t.medium_back_reflectance.assign(rows, 0.0f);
    t.medium_transmittance.assign(rows, 0.0f);
    // Marks media already filled. Media no owner names keep zero optics rows.
    std::vector<bool> used(optical_medium_count, false);
    for (std::size_t i = 0; i < request.owner_count; ++i) {
        const std::int32_t m = request.owners[i].transport_medium_id;
        if (m < 0 || static_cast<std::uint64_t>(m) >= optical_medium_count) {
            throw std::invalid_argument("Turbid transport medium ID is not resident in the scene");
        }
        // Medium m's row starts at m * bands; with 4 bands, medium 3 fills elements 12 through 15.
        const std::uint64_t row = static_cast<std::uint64_t>(m) * bands;
        const std::uint64_t from = i * bands;
        for (std::uint64_t b = 0; b < bands; ++b) {
            const float values[3] = {request.reflectance[from + b], request.back_reflectance[from + b],
                                     request.transmittance[from + b]};
            float* targets[3] = {&t.medium_reflectance[row + b], &t.medium_back_reflectance[row + b],
                                 &t.medium_transmittance[row + b]};
            for (int k = 0; k < 3; ++k) {
                // The first owner naming a medium writes its values. Later owners must match
                // exactly, with no tolerance.
                if (!used[static_cast<std::size_t>(m)]) {
                    *targets[k] = values[k];
                } else if (*targets[k] != values[k]) {
                    throw std::invalid_argument("shared Turbid transport medium has conflicting optics");
                }
            }
        }
        // Set only after all bands so the first owner writes its whole row.
        used[static_cast<std::size_t>(m)] = true;
    }
    // The sky radiance is the same for every owner, so it is copied once, band_count values.
    t.sky_radiance.assign(request.sky_radiance, request.sky_radiance + bands);
    return t;
}

}  // namespace

TurbidRadiationOwnerTransport prepare_turbid_radiation_owners(const TurbidDomainStorage::Resident& resident,
                                                              const vora::OwnedTurbidRadiationRequest& request,
                                                              std::uint64_t optical_medium_count) {
    // Validation first guarantees the spans hold owners x bands values before the raw reads below.
    request.validate(resident.request.request.descriptor);
    // The std::vector request exposes its arrays through data() and size().
    return build_owner_transport<vora::TurbidRadiationOwner>(
        resident,
        {request.owners.data(), request.owners.size(), request.bands, request.reflectance.data(),
         request.back_reflectance.data(), request.transmittance.data(), request.sky_radiance.data()},
        optical_medium_count);
}

TurbidRadiationOwnerTransport prepare_turbid_radiation_owners(const TurbidDomainStorage::Resident& resident,
                                                              const backend::OwnedTurbidRadiationRequest& request,
                                                              std::uint64_t optical_medium_count) {
    request.validate(resident.request.request.descriptor);
    // The span-based request exposes its arrays through data and count.
    return build_owner_transport<backend::TurbidRadiationOwner>(
        resident,
        {request.owners.data, request.owners.count, request.band_count, request.reflectance.data,
         request.back_reflectance.data, request.transmittance.data, request.sky_radiance.data},
        optical_medium_count);
}

}  // namespace vora::backend
