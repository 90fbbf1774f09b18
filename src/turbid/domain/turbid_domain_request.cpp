#include "turbid/domain/turbid_domain_request.h"

#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace vora {
namespace {

template <typename T>
std::vector<T> copy_span(const RequestSpan<T>& span, std::uint64_t elements_per_item = 1) {
    if (span.data == nullptr || span.count == 0) {
        return {};
    }
    return std::vector<T>(span.data, span.data + span.count * elements_per_item);
}

struct PairHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const {
        return std::hash<std::uint64_t>{}(p.first * 0x9E3779B97F4A7C15ull ^ p.second);
    }
};

void check_component(const TurbidComponent& c) {
    for (const float value : c.object_to_world) {
        check_finite_value(value, "component transform");
    }
    for (int axis = 0; axis < 3; ++axis) {
        check_finite_value(c.bounds_min[axis], "component bounds");
        check_finite_value(c.bounds_max[axis], "component bounds");
        if (!(c.bounds_max[axis] > c.bounds_min[axis])) {
            throw std::invalid_argument("Turbid component bounds must have positive extent");
        }
    }
    check_finite_value(c.leaf_area_density, "leaf area density");
    check_finite_value(c.leaf_length, "leaf length");
    check_finite_value(c.leaf_width, "leaf width");
    if (!(c.leaf_area_density > 0.0f && c.leaf_length > 0.0f && c.leaf_width > 0.0f)) {
        throw std::invalid_argument("Turbid leaf density and dimensions must be positive");
    }
    if (c.sidedness != 1 && c.sidedness != 2) {
        throw std::invalid_argument("Turbid sidedness must be one or two");
    }
    if (c.leaf_angle_distribution > 5) {
        throw std::invalid_argument("unknown Turbid leaf-angle distribution");
    }
    if (c.boundary_geometry_kind != 0) {
        throw std::invalid_argument("unknown Turbid boundary geometry kind");
    }
    if (c.geometry_id == turbid_reserved_identifier) {
        throw std::invalid_argument("Turbid boundary sampling geometry id is missing");
    }
    if (c.closed_orientation != -1 && c.closed_orientation != 1) {
        throw std::invalid_argument("Turbid closed-boundary orientation must be -1 or +1");
    }
}

void check_medium_reference(std::uint64_t reference, std::uint64_t own,
                            const std::unordered_set<std::uint64_t>& media) {
    if (reference == turbid_reserved_identifier) {
        return;
    }
    if (reference == own) {
        throw std::invalid_argument("Turbid medium relationship cannot reference itself");
    }
    if (!media.contains(reference)) {
        throw std::invalid_argument("Turbid medium relationship references an unknown medium");
    }
}

void check_parent_cycles(std::span<const TurbidComponent> components) {
    std::unordered_map<std::uint64_t, std::size_t> owner_of_medium;
    for (std::size_t i = 0; i < components.size(); ++i) {
        owner_of_medium.emplace(components[i].medium_id, i);
    }
    enum : std::uint8_t { unvisited, on_chain, finished };
    std::vector<std::uint8_t> mark(components.size(), unvisited);
    std::vector<std::size_t> chain;
    for (std::size_t start = 0; start < components.size(); ++start) {
        if (mark[start] != unvisited) {
            continue;
        }
        chain.clear();
        std::size_t current = start;
        for (;;) {
            mark[current] = on_chain;
            chain.push_back(current);
            const std::uint64_t parent = components[current].parent_medium_id;
            if (parent == turbid_reserved_identifier) {
                break;
            }
            const std::size_t next = owner_of_medium.at(parent);
            if (mark[next] == on_chain) {
                throw std::invalid_argument("cyclic Turbid parent-medium relationship");
            }
            if (mark[next] != unvisited) {
                break;
            }
            current = next;
        }
        for (const std::size_t i : chain) {
            mark[i] = finished;
        }
    }
}

}  // namespace

OwnedTurbidDomainRequest::OwnedTurbidDomainRequest() { bind_view(); }

OwnedTurbidDomainRequest::OwnedTurbidDomainRequest(const TurbidSamplingDebugRequest& source) {
    backend::validate_turbid_domain_descriptor(source.descriptor);
    backend::validate_turbid_sampling_config(source.config);
    components = copy_span(source.descriptor.components);
    overlap_offsets = copy_span(source.descriptor.overlap_offsets);
    overlap_medium_ids = copy_span(source.descriptor.overlap_medium_ids);
    vertices = copy_span(source.vertices, 3);
    triangles = copy_span(source.triangles, 3);
    component_vertex_offsets = copy_span(source.component_vertex_offsets);
    component_triangle_offsets = copy_span(source.component_triangle_offsets);
    component_part_offsets = copy_span(source.component_part_offsets);
    part_vertex_offsets = copy_span(source.part_vertex_offsets);
    part_triangle_offsets = copy_span(source.part_triangle_offsets);
    request = source;
    bind_view();
    backend::validate_turbid_domain_descriptor(request.descriptor);
}

OwnedTurbidDomainRequest::OwnedTurbidDomainRequest(const OwnedTurbidDomainRequest& other)
    : components(other.components),
      overlap_offsets(other.overlap_offsets),
      overlap_medium_ids(other.overlap_medium_ids),
      vertices(other.vertices),
      triangles(other.triangles),
      component_vertex_offsets(other.component_vertex_offsets),
      component_triangle_offsets(other.component_triangle_offsets),
      component_part_offsets(other.component_part_offsets),
      part_vertex_offsets(other.part_vertex_offsets),
      part_triangle_offsets(other.part_triangle_offsets),
      request(other.request) {
    bind_view();
}

OwnedTurbidDomainRequest::OwnedTurbidDomainRequest(OwnedTurbidDomainRequest&& other) noexcept
    : components(std::move(other.components)),
      overlap_offsets(std::move(other.overlap_offsets)),
      overlap_medium_ids(std::move(other.overlap_medium_ids)),
      vertices(std::move(other.vertices)),
      triangles(std::move(other.triangles)),
      component_vertex_offsets(std::move(other.component_vertex_offsets)),
      component_triangle_offsets(std::move(other.component_triangle_offsets)),
      component_part_offsets(std::move(other.component_part_offsets)),
      part_vertex_offsets(std::move(other.part_vertex_offsets)),
      part_triangle_offsets(std::move(other.part_triangle_offsets)),
      request(other.request) {
    bind_view();
    other.bind_view();
}

OwnedTurbidDomainRequest& OwnedTurbidDomainRequest::operator=(const OwnedTurbidDomainRequest& other) {
    if (this != &other) {
        OwnedTurbidDomainRequest copy(other);
        *this = std::move(copy);
    }
    return *this;
}

OwnedTurbidDomainRequest& OwnedTurbidDomainRequest::operator=(OwnedTurbidDomainRequest&& other) noexcept {
    if (this != &other) {
        components = std::move(other.components);
        overlap_offsets = std::move(other.overlap_offsets);
        overlap_medium_ids = std::move(other.overlap_medium_ids);
        vertices = std::move(other.vertices);
        triangles = std::move(other.triangles);
        component_vertex_offsets = std::move(other.component_vertex_offsets);
        component_triangle_offsets = std::move(other.component_triangle_offsets);
        component_part_offsets = std::move(other.component_part_offsets);
        part_vertex_offsets = std::move(other.part_vertex_offsets);
        part_triangle_offsets = std::move(other.part_triangle_offsets);
        request = other.request;
        bind_view();
        other.bind_view();
    }
    return *this;
}

void OwnedTurbidDomainRequest::bind_view() {
    request.descriptor.components = span_of_vector(components);
    request.descriptor.overlap_offsets = span_of_vector(overlap_offsets);
    request.descriptor.overlap_medium_ids = span_of_vector(overlap_medium_ids);
    request.vertices = RequestSpan<float>{vertices.data(), vertices.size() / 3};
    request.triangles = RequestSpan<std::uint32_t>{triangles.data(), triangles.size() / 3};
    request.component_vertex_offsets = span_of_vector(component_vertex_offsets);
    request.component_triangle_offsets = span_of_vector(component_triangle_offsets);
    request.component_part_offsets = span_of_vector(component_part_offsets);
    request.part_vertex_offsets = span_of_vector(part_vertex_offsets);
    request.part_triangle_offsets = span_of_vector(part_triangle_offsets);
}

namespace backend {

void validate_turbid_domain_descriptor(const TurbidDomainDescriptor& d) {
    if (d.contract_revision != 1) {
        throw std::invalid_argument("incompatible Turbid contract revision");
    }
    if (d.medium_mode != 0) {
        throw std::invalid_argument("Turbid domain must remain a continuous statistical medium");
    }
    check_non_zero(d.domain_revision, "domain revision");
    check_non_zero(d.geometry_revision, "geometry revision");
    check_non_zero(d.transport_revision, "transport revision");
    check_non_zero(d.property_revision, "property revision");
    check_non_zero(d.illumination_revision, "illumination revision");
    check_non_zero(d.microclimate_revision, "microclimate revision");
    if (d.components.count == 0) {
        throw std::invalid_argument("Turbid domain must contain at least one placed component");
    }
    check_native_index(d.components.count, "Turbid component");
    check_native_index(d.overlap_medium_ids.count, "Turbid overlap");
    check_turbid_buffer_length(d.components.data, d.components.count, d.components.count, "components");
    check_turbid_buffer_length(d.overlap_medium_ids.data, d.overlap_medium_ids.count, d.overlap_medium_ids.count,
                               "overlap_medium_ids");
    check_span_offsets(d.overlap_offsets.data, d.overlap_offsets.count, d.components.count + 1,
                       d.overlap_medium_ids.count, "overlap");

    const std::span<const TurbidComponent> components(d.components.data, d.components.count);
    std::unordered_set<std::uint64_t> media;
    std::unordered_set<std::pair<std::uint64_t, std::uint64_t>, PairHash> placements;
    for (const TurbidComponent& c : components) {
        if (c.instance_id == turbid_reserved_identifier || c.component_id == turbid_reserved_identifier ||
            c.medium_id == turbid_reserved_identifier) {
            throw std::invalid_argument("Turbid component stable identifiers are missing");
        }
        if (!media.insert(c.medium_id).second) {
            throw std::invalid_argument("duplicate stable medium id");
        }
        if (!placements.insert({c.instance_id, c.component_id}).second) {
            throw std::invalid_argument("duplicate stable instance-component id");
        }
        check_component(c);
    }
    for (std::size_t i = 0; i < components.size(); ++i) {
        const TurbidComponent& c = components[i];
        check_medium_reference(c.parent_medium_id, c.medium_id, media);
        check_medium_reference(c.related_medium_id, c.medium_id, media);
        std::unordered_set<std::uint64_t> listed;
        for (std::uint64_t k = d.overlap_offsets.data[i]; k < d.overlap_offsets.data[i + 1]; ++k) {
            const std::uint64_t other = d.overlap_medium_ids.data[k];
            if (other == c.medium_id) {
                throw std::invalid_argument("Turbid overlap cannot reference the same medium");
            }
            if (!media.contains(other)) {
                throw std::invalid_argument("Turbid overlap references an unknown medium");
            }
            if (!listed.insert(other).second) {
                throw std::invalid_argument("duplicate Turbid overlap edge");
            }
        }
    }
    check_parent_cycles(components);
}

void validate_turbid_sampling_config(const TurbidSamplingConfig& config) {
    if (config.quality > 2) {
        throw std::invalid_argument("unknown Turbid quality");
    }
    if (config.sample_budget == 0) {
        throw std::invalid_argument("Turbid accepted sample budget must be positive");
    }
    if (config.sample_budget > turbid_max_sample_budget) {
        throw std::overflow_error("Turbid accepted sample budget exceeds the native candidate/index limit");
    }
    if (config.orientation_theta_bins == 0 || config.orientation_phi_bins == 0) {
        throw std::invalid_argument("Turbid orientation dimensions must be positive");
    }
    if (config.max_samples_per_leaf_cell == 0) {
        throw std::invalid_argument("Turbid maximum samples per leaf cell must be positive");
    }
    check_native_index(static_cast<std::uint64_t>(config.orientation_theta_bins) * config.orientation_phi_bins,
                       "Turbid orientation");
}

std::uint64_t turbid_domain_fingerprint(const OwnedTurbidDomainRequest& owned) {
    Fnv1a64 h(turbid_fingerprint_start);
    for (const TurbidComponent& c : owned.components) {
        h.add(c.instance_id);
        h.add(c.component_id);
        h.add(c.medium_id);
        for (const float v : c.object_to_world) h.add(v);
        for (const float v : c.bounds_min) h.add(v);
        for (const float v : c.bounds_max) h.add(v);
        h.add(c.leaf_area_density);
        h.add(c.leaf_length);
        h.add(c.leaf_width);
        h.add(c.sidedness);
        h.add(c.leaf_angle_distribution);
        h.add(c.boundary_geometry_kind);
        h.add(c.geometry_id);
        h.add(static_cast<std::uint8_t>(c.closed_orientation));
        h.add(c.parent_medium_id);
        h.add(c.related_medium_id);
    }
    for (const auto v : owned.overlap_offsets) h.add(v);
    for (const auto v : owned.overlap_medium_ids) h.add(v);
    for (const float v : owned.vertices) h.add(v);
    for (const auto v : owned.triangles) h.add(v);
    for (const auto* offsets : {&owned.component_vertex_offsets, &owned.component_triangle_offsets,
                                &owned.component_part_offsets, &owned.part_vertex_offsets,
                                &owned.part_triangle_offsets}) {
        for (const auto v : *offsets) h.add(v);
    }
    return h.value();
}

}  // namespace backend
}  // namespace vora
