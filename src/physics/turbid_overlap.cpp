/*
 * Finds the largest set of boxes that share one interior point, after shrinking each box by a few
 * float steps so that boxes that only touch, or meet within rounding, do not count.
 * deepest_overlap shrinks and filters the boxes and maps the winning indices back to instances.
 * sweep finds the winning set one axis at a time, recursing on each group of boxes open together.
 * turbid_overlap_refusal turns a set larger than max_active_turbid_media into a message, and gives
 * an empty string otherwise.
 */
#include "physics/turbid_overlap.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>

#include "physics/optical_turbid_medium.h"

namespace vora {

namespace {

struct Bounds {
    float lo[3];
    float hi[3];
};

// Four float steps of the larger coordinate, as a tile face's margin takes.
float rounding(float lo, float hi) { return 4.0f * 1.1920929e-7f * std::max(std::fabs(lo), std::fabs(hi)); }

// Sweeps the boxes of set (indices into boxes) along axis by their starts:
// at each start, the boxes open there (a min-heap on their ends) share a
// stretch of this axis, and the next axis looks at them when they could
// outnumber best.
void sweep(const std::vector<Bounds>& boxes, std::vector<std::size_t> set, int axis, std::vector<std::size_t>& best) {
    // Past the last axis, every box in set overlaps all the others on all three axes, so set is
    // one candidate.
    if (axis == 3) {
        if (set.size() > best.size()) {
            best = std::move(set);
        }
        return;
    }
    std::sort(set.begin(), set.end(), [&](std::size_t a, std::size_t b) { return boxes[a].lo[axis] < boxes[b].lo[axis]; });
    // The comparison is reversed so that the heap top is the open box that ends first.
    const auto ends_later = [&](std::size_t a, std::size_t b) { return boxes[a].hi[axis] > boxes[b].hi[axis]; };
    std::vector<std::size_t> open;
    for (std::size_t k = 0; k < set.size();) {
        const float at = boxes[set[k]].lo[axis];
        for (; k < set.size() && boxes[set[k]].lo[axis] == at; ++k) {
            open.push_back(set[k]);
            std::push_heap(open.begin(), open.end(), ends_later);
        }
        // Boxes ending at or before this start only touch it, so they leave; the top always ends
        // earliest, so popping until it ends later removes every such box.
        while (!open.empty() && boxes[open.front()].hi[axis] <= at) {
            std::pop_heap(open.begin(), open.end(), ends_later);
            open.pop_back();
        }
        // The next axis can only shrink this group, so groups no larger than best are skipped.
        if (open.size() > best.size()) {
            sweep(boxes, open, axis + 1, best);
        }
    }
}

}  // namespace

std::vector<std::int32_t> deepest_overlap(const std::vector<OverlapBox>& boxes) {
    std::vector<Bounds> inside;
    std::vector<std::int32_t> instance;
    for (const OverlapBox& box : boxes) {
        const float lo[3] = {box.lo.x, box.lo.y, box.lo.z};
        const float hi[3] = {box.hi.x, box.hi.y, box.hi.z};
        Bounds b{};
        bool empty = false;
        for (int a = 0; a < 3; ++a) {
            // For lo = -2 and hi = 10, the margin is 4 * 1.19e-7 * 10, about 4.8e-6, taken off
            // both ends.
            const float margin = rounding(lo[a], hi[a]);
            b.lo[a] = lo[a] + margin;
            b.hi[a] = hi[a] - margin;
            // A box no wider than twice its margin, or one with NaN bounds, is dropped.
            empty = empty || !(b.lo[a] < b.hi[a]);
        }
        if (!empty) {
            inside.push_back(b);
            // instance stays parallel to inside, so sweep's indices map back to instance ids.
            instance.push_back(box.instance);
        }
    }
    std::vector<std::size_t> all(inside.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = i;
    }
    std::vector<std::size_t> best;
    // Fewer boxes than a path holds need no sweep.
    if (all.size() > static_cast<std::size_t>(max_active_turbid_media)) {
        sweep(inside, std::move(all), 0, best);
    }
    std::vector<std::int32_t> out;
    for (const std::size_t b : best) {
        out.push_back(instance[b]);
    }
    return out;
}

std::string turbid_overlap_refusal(const std::vector<std::int32_t>& deepest, bool tiled) {
    if (deepest.size() <= static_cast<std::size_t>(max_active_turbid_media)) {
        return {};
    }
    std::map<std::int32_t, int> volumes;
    for (const std::int32_t instance : deepest) {
        ++volumes[instance];
    }
    std::string names;
    int listed = 0;
    for (const auto& [instance, count] : volumes) {
        // Only the first 16 instances in ascending id order are named, then an ellipsis.
        if (listed == 16) {
            names += ", ...";
            break;
        }
        names += (listed++ == 0 ? "" : ", ") + std::to_string(instance);
        // An instance counted three times shows as "7 x3".
        if (count > 1) {
            names += " x" + std::to_string(count);
        }
    }
    return "turbid media: " + std::to_string(deepest.size()) + " volumes" +
           (tiled ? ", tile copies included," : "") + " hold one point (instance" + (volumes.size() > 1 ? "s " : " ") +
           names + "); a path can be inside at most " + std::to_string(max_active_turbid_media) + " at once";
}

}  // namespace vora
