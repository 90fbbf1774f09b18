#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "platform/embree.h"

namespace vora::embree_api {

// A scene's copy tested watertight, holding the scene's own geometries under
// the same identifiers: the first query that needs it builds it, the others
// wait; release() drops it when the scene changes.
class WatertightCopy {
public:
    WatertightCopy() = default;
    WatertightCopy(const WatertightCopy&) = delete;
    WatertightCopy& operator=(const WatertightCopy&) = delete;
    ~WatertightCopy() { release(); }

    // The copy once built, else null.
    RTCScene built() const { return copy_.load(std::memory_order_acquire); }

    // The copy of scene, whose geometries are id_of(0) ... id_of(count - 1),
    // built at the scene's quality.
    template <typename IdOf>
    RTCScene get(RTCDevice device, RTCScene scene, std::size_t count, IdOf id_of,
                 RTCBuildQuality quality = RTC_BUILD_QUALITY_MEDIUM) const {
        RTCScene copy = copy_.load(std::memory_order_acquire);
        if (copy != nullptr) {
            return copy;
        }
        const std::lock_guard lock(guard_);
        copy = copy_.load(std::memory_order_relaxed);
        if (copy == nullptr) {
            copy = rtcNewScene(device);
            rtcSetSceneFlags(copy, query_filter_scene_flag | RTC_SCENE_FLAG_ROBUST);
            rtcSetSceneBuildQuality(copy, quality);
            for (std::size_t i = 0; i < count; ++i) {
                const unsigned id = id_of(i);
                rtcAttachGeometryByID(copy, rtcGetGeometry(scene, id), id);
            }
            rtcCommitScene(copy);
            copy_.store(copy, std::memory_order_release);
        }
        return copy;
    }

    void release() {
        if (RTCScene copy = copy_.exchange(nullptr); copy != nullptr) {
            rtcReleaseScene(copy);
        }
    }

private:
    mutable std::atomic<RTCScene> copy_{nullptr};
    mutable std::mutex guard_;
};

}  // namespace vora::embree_api
