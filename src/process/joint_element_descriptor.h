#pragma once

// The element record of a joint thermo-physiology request, shared byte for
// byte by the host stages and the device kernels.

#include <cstddef>
#include <cstdint>

namespace vora::physiology {

struct JointElementDescriptor {
    std::uint64_t stable_id = 0;
    std::uint8_t representation_code = 0;  // 0 mesh primitive, 1 turbid owner, 2 terrain
    std::uint8_t mode_code = 0;            // 0 prescribed, 3 Farquhar + energy balance, else energy balance
    std::uint8_t gap0[2] = {0, 0};
    std::uint32_t local_index = 0;
    std::uint32_t farquhar_index = 0xFFFFFFFFu;
    float area = 0.0f;
    std::uint8_t dynamic = 0;
    std::uint8_t gap1[7] = {0, 0, 0, 0, 0, 0, 0};
};
static_assert(sizeof(JointElementDescriptor) == 32);
static_assert(offsetof(JointElementDescriptor, local_index) == 12);
static_assert(offsetof(JointElementDescriptor, farquhar_index) == 16);
static_assert(offsetof(JointElementDescriptor, area) == 20);
static_assert(offsetof(JointElementDescriptor, dynamic) == 24);

inline constexpr std::uint32_t joint_no_model_row = 0xFFFFFFFFu;

}  // namespace vora::physiology
