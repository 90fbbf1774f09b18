#pragma once

// Which instances of a periodic scene cross a tile face, and by which shifts
// their copies reach into the tile: one decision for every backend.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "physics/instance_transform.h"
#include "physics/periodic_scene_check.h"
#include "physics/periodic_tile.h"
#include "physics/surface_hit.h"
#include "physics/turbid_membership.h"
#include "physics/turbid_overlap.h"

namespace vora {

// The scene classes keep meshes by value or behind a pointer, and name an
// instance's row-major 3 x 4 transform xform or transform.
template <typename Mesh>
const std::vector<float3>& mesh_vertices(const Mesh& mesh) {
    return mesh.vertices;
}

template <typename Mesh>
const std::vector<float3>& mesh_vertices(const std::unique_ptr<Mesh>& mesh) {
    return mesh->vertices;
}

template <typename Instance>
const float* instance_xform(const Instance& instance) {
    if constexpr (requires { instance.xform; }) {
        return instance.xform;
    } else {
        return instance.transform;
    }
}

// World bounds of placed meshes, each mesh's vertex bounds measured once.
template <typename Mesh>
class PlacedBounds {
public:
    explicit PlacedBounds(const std::vector<Mesh>& meshes)
        : meshes_(meshes), boxes_(meshes.size()), measured_(meshes.size(), false) {}

    std::array<float3, 2> operator()(std::int32_t mesh_id, const float* xform) {
        const auto m = static_cast<std::size_t>(mesh_id);
        if (!measured_[m]) {
            const std::vector<float3>& vertices = mesh_vertices(meshes_.at(m));
            boxes_[m] = {vertices.front(), vertices.front()};
            for (const float3& v : vertices) {
                boxes_[m][0] = {std::min(boxes_[m][0].x, v.x), std::min(boxes_[m][0].y, v.y),
                                std::min(boxes_[m][0].z, v.z)};
                boxes_[m][1] = {std::max(boxes_[m][1].x, v.x), std::max(boxes_[m][1].y, v.y),
                                std::max(boxes_[m][1].z, v.z)};
            }
            measured_[m] = true;
        }
        std::array<float3, 2> placed{float3{1e30f, 1e30f, 1e30f}, float3{-1e30f, -1e30f, -1e30f}};
        for (int corner = 0; corner < 8; ++corner) {
            const float3 c{boxes_[m][(corner & 1) ? 1 : 0].x, boxes_[m][(corner & 2) ? 1 : 0].y,
                           boxes_[m][(corner & 4) ? 1 : 0].z};
            const float3 w = embree::transform_point(xform, c);
            placed[0] = {std::min(placed[0].x, w.x), std::min(placed[0].y, w.y), std::min(placed[0].z, w.z)};
            placed[1] = {std::max(placed[1].x, w.x), std::max(placed[1].y, w.y), std::max(placed[1].z, w.z)};
        }
        return placed;
    }

private:
    const std::vector<Mesh>& meshes_;
    std::vector<std::array<float3, 2>> boxes_;
    std::vector<bool> measured_;
};

// A copy of instance `instance` moved by shift (in x and y) that reaches into
// the tile; key: the instance a turbid walk takes it for (turbid_copy_key for
// a volume meeting its own copies, else the instance).
struct TileCopy {
    std::int32_t instance = 0;
    float3 shift{};
    std::int32_t key = 0;
};

struct TileCopyPlan {
    std::vector<TileCopy> copies;
    PlacementCheck check;
};

// A turbid volume's bounds moved by shift, as far as they lie in the tile
// (tiled) for the count of volumes over a point.
inline void add_overlap_box(std::vector<OverlapBox>& boxes, const std::array<float3, 2>& box, float3 shift,
                            std::int32_t instance, bool tiled, float tile_x, float tile_y) {
    OverlapBox b{{box[0].x + shift.x, box[0].y + shift.y, box[0].z}, {box[1].x + shift.x, box[1].y + shift.y, box[1].z},
                 instance};
    if (tiled) {
        b.lo = {std::max(b.lo.x, 0.0f), std::max(b.lo.y, 0.0f), b.lo.z};
        b.hi = {std::min(b.hi.x, tile_x), std::min(b.hi.y, tile_y), b.hi.z};
    }
    boxes.push_back(b);
}

// The copies of the first count instances (each with a mesh_id and a
// row-major 3 x 4 transform) of a scene repeated repetitions times on a
// tile_x x tile_y tile, and the checks of their placement; medium(i) tells
// whether instance i bounds a turbid medium. Instances left out of the
// traversal have none.
template <typename Mesh, typename Instance, typename IsMedium>
TileCopyPlan plan_tile_copies(const std::vector<Mesh>& meshes, const std::vector<Instance>& instances,
                              std::size_t count, std::int32_t repetitions, float tile_x, float tile_y,
                              IsMedium medium) {
    TileCopyPlan plan;
    const bool tiled = repetitions > 0 && tile_x > 0.0f && tile_y > 0.0f;
    PlacedBounds<Mesh> placed(meshes);
    std::vector<OverlapBox> volumes;
    for (std::size_t i = 0; i < count; ++i) {
        const Instance& instance = instances[i];
        const float* xform = instance_xform(instance);
        const auto mesh = static_cast<std::size_t>(instance.mesh_id);
        if (!embree::is_invertible(xform) || mesh_vertices(meshes.at(mesh)).empty()) {
            continue;
        }
        const bool is_medium = medium(i);
        if (!tiled && !is_medium) {
            continue;
        }
        const std::array<float3, 2> box = placed(instance.mesh_id, xform);
        const auto id = static_cast<std::int32_t>(i);
        if (is_medium) {
            add_overlap_box(volumes, box, float3{}, id, tiled, tile_x, tile_y);
        }
        if (!tiled) {
            continue;
        }
        plan.check.within =
            plan.check.within && embree::within_neighbour_tiles(box[0], box[1], tile_x, tile_y, is_medium);
        const embree::TileCopies copies = embree::tile_copies(box[0], box[1], tile_x, tile_y);
        const bool own = is_medium && embree::meets_own_copies(box[0], box[1], tile_x, tile_y, copies) &&
                         i < static_cast<std::size_t>(embree::turbid_copy_key_limit);
        for (std::int32_t k = 0; k < copies.count; ++k) {
            const std::int32_t key = own ? embree::turbid_copy_key(id, embree::tile_shift_index(copies.shift[k])) : id;
            plan.copies.push_back(TileCopy{id, copies.shift[k], key});
            if (is_medium) {
                add_overlap_box(volumes, box, copies.shift[k], id, tiled, tile_x, tile_y);
            }
        }
    }
    // Copies that cannot show the repetition count nothing: such a scene is refused as it is.
    if (plan.check.within) {
        plan.check.crowded = turbid_overlap_refusal(deepest_overlap(volumes), tiled);
    }
    return plan;
}

// The heights of the placed instances' geometry (embree::HeightBands): each
// box's heights widened by tile_face_margin of its largest coordinate, boxes
// that overlap joined, and past the capacity the two bands with the smallest
// gap between them joined, until they fit.
template <typename Mesh, typename Instance>
embree::HeightBands scene_height_bands(const std::vector<Mesh>& meshes, const std::vector<Instance>& instances) {
    std::vector<std::array<float, 2>> ranges;
    PlacedBounds<Mesh> placed(meshes);
    for (const Instance& instance : instances) {
        const float* xform = instance_xform(instance);
        if (!embree::is_invertible(xform) || mesh_vertices(meshes.at(static_cast<std::size_t>(instance.mesh_id))).empty()) {
            continue;
        }
        const std::array<float3, 2> box = placed(instance.mesh_id, xform);
        const float margin = std::max({embree::tile_face_margin(box[0].x, box[1].x),
                                       embree::tile_face_margin(box[0].y, box[1].y),
                                       embree::tile_face_margin(box[0].z, box[1].z)});
        ranges.push_back({box[0].z - margin, box[1].z + margin});
    }
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::array<float, 2>> bands;
    for (const std::array<float, 2>& range : ranges) {
        if (!bands.empty() && range[0] <= bands.back()[1]) {
            bands.back()[1] = std::max(bands.back()[1], range[1]);
        } else {
            bands.push_back(range);
        }
    }
    while (bands.size() > static_cast<std::size_t>(embree::HeightBands::capacity)) {
        std::size_t nearest = 0;
        for (std::size_t k = 1; k + 1 < bands.size(); ++k) {
            if (bands[k + 1][0] - bands[k][1] < bands[nearest + 1][0] - bands[nearest][1]) {
                nearest = k;
            }
        }
        bands[nearest][1] = bands[nearest + 1][1];
        bands.erase(bands.begin() + static_cast<std::ptrdiff_t>(nearest) + 1);
    }
    embree::HeightBands out;
    for (const std::array<float, 2>& band : bands) {
        out.low[out.count] = band[0];
        out.high[out.count] = band[1];
        ++out.count;
    }
    return out;
}

// Marks in slabs (turbid_instance_slabs, turbid_slab_floats an instance) the
// boxes whose tile copies the walks hold apart from them (a copy keyed by
// turbid_copy_key) and unmarks the others; copies: each with its instance and key.
template <class Copy>
void mark_copies_held_apart(std::vector<float>& slabs, const std::vector<Copy>& copies) {
    constexpr std::size_t n = embree::turbid_slab_floats;
    for (std::size_t s = n - 1; s < slabs.size(); s += n) {
        slabs[s] = slabs[s] > 0.0f ? 1.0f : slabs[s];
    }
    for (const Copy& copy : copies) {
        const std::size_t s = n * static_cast<std::size_t>(copy.instance) + n - 1;
        if (static_cast<std::int64_t>(copy.key) != static_cast<std::int64_t>(copy.instance) && s < slabs.size() && slabs[s] > 0.0f) {
            slabs[s] = embree::turbid_slabs_own_copies;
        }
    }
}

// The transform of a copy: the instance's moved by the copy's shift.
inline std::array<float, 12> tile_copy_transform(const float* xform, const TileCopy& copy) {
    std::array<float, 12> moved{};
    std::copy_n(xform, 12, moved.data());
    moved[3] += copy.shift.x;
    moved[7] += copy.shift.y;
    return moved;
}

}  // namespace vora
