/*
 * Builds thermal and SIF source fields on top of a committed turbid state. Both entry points go
 * through source_field, which gets the state's orientation field from the storage, rebuilds it
 * when it already carries a different source, copies the spectral inputs into it and clears any
 * earlier spectra. host_state then decides where the spectra come from. When the state's values
 * are on the host and no device build is pending, turbid_source_spectra fills the per-cell front
 * and back spectra here. Otherwise the field is flagged so that the device commit computes them.
 */
#include "turbid/state/turbid_source_fields.h"

#include <algorithm>
#include <stdexcept>

#include "turbid/state/turbid_source_spectra.h"

namespace vora::backend {
namespace {

// True only when the kind and all five copied vectors equal the new inputs element for element; a
// length difference counts as a difference. For a thermal source the excitation and matrix spans
// are empty on both sides, so only the wavelengths and the emissivity decide.
bool same_source(const OwnedTurbidField& field, TurbidObservationSourceKind kind, const TurbidSifSourceInputs& inputs,
                 std::span<const float> emissivity) {
    return field.observation_source_kind == kind &&
           std::ranges::equal(field.source_wavelengths, inputs.emission_wavelengths) &&
           std::ranges::equal(field.source_emissivity, emissivity) &&
           std::ranges::equal(field.source_excitation_wavelengths, inputs.excitation_wavelengths) &&
           std::ranges::equal(field.source_matrix_first, inputs.first) &&
           std::ranges::equal(field.source_matrix_second, inputs.second);
}

// Whether the field's spectra are computed on the host: its state's values
// are there and no device assembles the field.
bool host_spectra(const OwnedTurbidField& field, const TurbidDomainSource& source, const TurbidStateStorage& states,
                  bool device_pending) {
    // resolve validates the state and throws on a stale token, so this can throw rather than
    // return false.
    return !device_pending && states.resolve(field.token.state_token, source).device_resident == 0;
}

// Host spectra hold a front and a back float per cell, orientation bin and
// band, on top of the cells: the roots with theirs must fit the budget, then
// every cell with theirs.
void check_host_spectra_budget(const OwnedTurbidField& field, std::uint64_t bands) {
    // Each band costs one front and one back float per orientation bin of a cell, so the spectra
    // need cells * bytes_per_band * bands bytes on top of the topology.
    constexpr std::uint64_t bytes_per_band = std::uint64_t{turbid_field_bins} * 2 * sizeof(float);
    const std::uint64_t owners = field.owners.size();
    const std::uint64_t budget = field.memory_budget;
    const auto fits = [&](std::uint64_t cells) {
        const std::uint64_t topology = turbid_field_resident_bytes(cells, owners);
        // Dividing the free bytes instead of multiplying keeps the test from overflowing. With
        // budget 1000, topology 200, bytes_per_band 64 and 3 bands: 800 / 64 = 12, 12 / 3 = 4, so
        // at most 4 cells fit. With zero bands only the topology has to fit.
        return topology <= budget && (bands == 0 || (budget - topology) / bytes_per_band / bands >= cells);
    };
    // Tested first with one cell per owner, so a budget that cannot even hold the roots gets its
    // own message.
    if (!fits(owners)) {
        throw std::invalid_argument("Turbid field memory budget cannot hold mandatory roots");
    }
    if (!fits(field.cells.size())) {
        throw std::invalid_argument("Turbid field memory budget cannot hold the source spectra");
    }
}

// The field of the state with the source's channels. A source field kept
// from an earlier build takes a new revision when its spectral inputs
// differ, so that tokens of the old spectra go stale.
OwnedTurbidField& source_field(TurbidFieldStorage& fields, const TurbidDomainSource& source,
                               const TurbidStateStorage& states, const turbid::TurbidStateToken& state_token,
                               TurbidFieldChannels channels, std::uint64_t memory_budget, bool device_pending,
                               TurbidObservationSourceKind kind, const TurbidSifSourceInputs& inputs,
                               std::span<const float> emissivity) {
    // build returns a token, not a reference, so the field is looked up by its id after each
    // build; a missing entry is reported as a stale token.
    TurbidFieldToken token = fields.build(source, states, state_token, channels, memory_budget, device_pending);
    auto found = fields.fields.find(token.field_id);
    if (found == fields.fields.end()) {
        throw_stale_turbid_field_token();
    }
    // A field of kind none has never carried a source, and a field with the same source is kept as
    // it is. Only a field with a different source is rebuilt with the trailing true, which gives
    // it the new revision.
    if (found->second.observation_source_kind != TurbidObservationSourceKind::none &&
        !same_source(found->second, kind, inputs, emissivity)) {
        token = fields.build(source, states, state_token, channels, memory_budget, device_pending, true);
        found = fields.fields.find(token.field_id);
    }
    OwnedTurbidField& field = found->second;
    // Only spectra computed on the host are allocated here, so only they are tested against the
    // budget, and before any allocation.
    if (host_spectra(field, source, states, device_pending)) {
        check_host_spectra_budget(field, inputs.emission_wavelengths.size());
    }
    // The field keeps its own copies, so the caller's spans may die, and a later same_source
    // compares against exactly these values.
    const auto copy = [](std::vector<float>& to, std::span<const float> from) { to.assign(from.begin(), from.end()); };
    field.observation_source_kind = kind;
    copy(field.source_wavelengths, inputs.emission_wavelengths);
    copy(field.source_emissivity, emissivity);
    copy(field.source_excitation_wavelengths, inputs.excitation_wavelengths);
    copy(field.source_matrix_first, inputs.first);
    copy(field.source_matrix_second, inputs.second);
    // Clearing before the spectra are computed means a throw further on, such as the SIF band
    // mismatch, leaves the field with its new inputs and no spectra, never with spectra of the old
    // inputs.
    field.spectral_source_front.clear();
    field.spectral_source_back.clear();
    field.device_spectral_source_required = 0;
    return field;
}

// The field's state when its values are on the host; null when the device
// commit computes the spectra.
const OwnedTurbidState* host_state(OwnedTurbidField& field, const TurbidDomainSource& source,
                                   const TurbidStateStorage& states, bool device_pending) {
    // Resolves again, which revalidates the state against the current domain.
    const OwnedTurbidState& state = states.resolve(field.token.state_token, source);
    // A device-pending field has no host cells yet: its commit computes the
    // spectra from the state's device copy.
    if (state.device_resident != 0 || device_pending) {
        // This flag is how the device commit learns that it must produce this field's spectra.
        field.device_spectral_source_required = 1;
        return nullptr;
    }
    return &state;
}

// Moves the computed vectors in place of the ones cleared by source_field.
void store(OwnedTurbidField& field, TurbidSourceSpectra spectra) {
    field.spectral_source_front = std::move(spectra.front);
    field.spectral_source_back = std::move(spectra.back);
}

}  // namespace

// Thermal inputs are wrapped as SIF inputs with only the emission axis set, so the reuse test and
// the copies share one path. The emissivity travels separately.
TurbidFieldToken build_turbid_thermal_source(TurbidFieldStorage& fields, const TurbidDomainSource& source,
                                             const TurbidStateStorage& states,
                                             const turbid::TurbidStateToken& state_token,
                                             TurbidThermalSourceInputs inputs, std::uint64_t memory_budget,
                                             bool device_pending) {
    TurbidSifSourceInputs axis;
    axis.emission_wavelengths = inputs.wavelengths;
    OwnedTurbidField& field = source_field(fields, source, states, state_token, turbid_thermal_channels, memory_budget,
                                           device_pending, TurbidObservationSourceKind::thermal, axis,
                                           inputs.emissivity);
    const OwnedTurbidState* state = host_state(field, source, states, device_pending);
    if (state != nullptr) {
        const TurbidResidentDomainView domain = source.resident(field.token.domain_id);
        const std::vector<float>& w = field.source_wavelengths;
        const std::vector<float>& e = field.source_emissivity;
        const std::vector<float>& ts = state->sunlit.column(TurbidStateField::temperature);
        const std::vector<float>& th = state->shaded.column(TurbidStateField::temperature);
        // The per-sample callback writes the same radiance to front and back for each wavelength,
        // read from the field's copies.
        store(field, turbid_source_spectra<turbid::TurbidLeafAreaSample>(
                         field, domain.samples, domain.owner_offsets, w.size(),
                         [&](std::uint64_t s, std::span<double> front, std::span<double> back) {
                             for (std::size_t k = 0; k < w.size(); ++k) {
                                 // A single emissivity applies to every band: {0.97} gives 0.97 at
                                 // each k. A longer list is indexed per band.
                                 front[k] = back[k] = turbid_thermal_sample_source(
                                     w[k], e.size() == 1 ? e[0] : e[k], state->p_sun[s], ts[s], th[s]);
                             }
                         }));
    }
    return field.token;
}

// SIF sources carry no emissivity, so an empty span is stored and compared.
TurbidFieldToken build_turbid_sif_source(TurbidFieldStorage& fields, const TurbidDomainSource& source,
                                         const TurbidStateStorage& states, const turbid::TurbidStateToken& state_token,
                                         TurbidSifSourceInputs inputs, std::uint64_t memory_budget,
                                         bool device_pending) {
    OwnedTurbidField& field = source_field(fields, source, states, state_token, turbid_sif_channels, memory_budget,
                                           device_pending, TurbidObservationSourceKind::sif, inputs, {});
    const OwnedTurbidState* state = host_state(field, source, states, device_pending);
    if (state != nullptr) {
        const TurbidResidentDomainView domain = source.resident(field.token.domain_id);
        // The absorbed spectra must be those of the excitation bands, value
        // for value, not merely as many of them.
        if (state->spectrum.wavelengths.empty() ||
            state->spectrum.wavelengths != field.source_excitation_wavelengths) {
            throw std::invalid_argument("Turbid SIF source requires matching resident radiation bands");
        }
        // e is the number of excitation bands. It is the length of each matrix row and the stride
        // of each sample's absorbed spectra.
        const std::uint64_t e = field.source_excitation_wavelengths.size();
        const TurbidSifMatrices matrices{field.source_matrix_first, field.source_matrix_second, e};
        const std::vector<float>& phi_s = state->sunlit.column(TurbidStateField::phi_f);
        const std::vector<float>& phi_h = state->shaded.column(TurbidStateField::phi_f);
        const std::span<const float> direct(state->spectrum.absorbed_sw_direct);
        const std::span<const float> diffuse(state->spectrum.absorbed_sw_diffuse);
        // Absorbed spectra are stored sample-major. Sample s reads entries [s*e, s*e+e), so with e
        // = 3, sample 2 reads entries 6 to 8.
        store(field, turbid_source_spectra<turbid::TurbidLeafAreaSample>(
                         field, domain.samples, domain.owner_offsets, field.source_wavelengths.size(),
                         [&](std::uint64_t s, std::span<double> front, std::span<double> back) {
                             turbid_sif_sample_source(matrices, state->p_sun[s], phi_s[s], phi_h[s],
                                                      direct.subspan(s * e, e), diffuse.subspan(s * e, e), front,
                                                      back);
                         }));
    }
    return field.token;
}

}  // namespace vora::backend
