#pragma once

// Which backend, workflow and executor produced a native result. Plain records
// with no Python dependency, so every backend's result records can hold one.

#include <cstdint>
#include <string>
#include <string_view>

namespace vora {

enum class NativeBackend : std::uint8_t { optix = 0, vulkan = 1, embree = 2 };

enum class NativeWorkflow : std::uint8_t {
    optical_backward = 0,
    optical_forward = 1,
    optical_flux = 2,
    optical_brf = 3,
    radiation_field_process = 4,
    physiology_solver = 5,
    photosynthesis_process_static = 6,
    photosynthesis_process_dynamic = 7,
    photosynthesis_process = 8,
    energy_balance_process = 9,
    sif_process_finalization = 11,
    sif_source_assembly = 12,
    lidar_point_cloud = 13,
    lidar_waveform = 14,
};

struct NativeExecutionIdentity {
    NativeBackend backend = NativeBackend::embree;
    NativeWorkflow workflow = NativeWorkflow::optical_backward;
    std::string executor;
    bool native = true;
};

// Executor names: backend, execution technology and operation joined by dots.
namespace executors {
inline constexpr std::string_view embree_optical_backward = "embree.cpu.optical_backward";
inline constexpr std::string_view vulkan_optical_backward = "vulkan.ray_query.optical_backward";
inline constexpr std::string_view optix_optical_backward = "optix.cuda.optical_backward";
inline constexpr std::string_view embree_optical_forward = "embree.cpu.optical_forward";
inline constexpr std::string_view vulkan_optical_forward = "vulkan.ray_query.optical_forward";
inline constexpr std::string_view optix_optical_forward = "optix.cuda.optical_forward";
inline constexpr std::string_view embree_optical_flux = "embree.cpu.optical_flux";
inline constexpr std::string_view vulkan_optical_flux = "vulkan.ray_query.optical_flux";
inline constexpr std::string_view optix_optical_flux = "optix.cuda.optical_flux";
inline constexpr std::string_view embree_optical_brf = "embree.cpu.optical_brf";
inline constexpr std::string_view vulkan_optical_brf = "vulkan.ray_query.optical_brf";
inline constexpr std::string_view optix_optical_brf = "optix.cuda.optical_brf";
inline constexpr std::string_view embree_radiation_field_process = "embree.cpu.radiation_field_process";
inline constexpr std::string_view vulkan_radiation_field_process = "vulkan.ray_query.radiation_field_process";
inline constexpr std::string_view optix_radiation_field_process = "optix.cuda.radiation_field_process";
inline constexpr std::string_view embree_turbid_leaf_rrt = "embree.cpu.turbid_leaf_rrt";
inline constexpr std::string_view vulkan_turbid_leaf_rrt = "vulkan.ray_query.turbid_leaf_rrt";
inline constexpr std::string_view optix_turbid_leaf_rrt = "optix.cuda.turbid_leaf_rrt";
inline constexpr std::string_view embree_physiology_solver = "embree.cpu.physiology_solver";
inline constexpr std::string_view vulkan_physiology_solver = "vulkan.slang.physiology_solver";
inline constexpr std::string_view optix_physiology_solver = "optix.cuda.physiology_solver";
inline constexpr std::string_view embree_photosynthesis_process_static = "embree.cpu.photosynthesis_process_static";
inline constexpr std::string_view vulkan_photosynthesis_process_static = "vulkan.slang.photosynthesis_process_static";
inline constexpr std::string_view optix_photosynthesis_process_static = "optix.cuda.photosynthesis_process_static";
inline constexpr std::string_view embree_photosynthesis_process_dynamic = "embree.cpu.photosynthesis_process_dynamic";
inline constexpr std::string_view vulkan_photosynthesis_process_dynamic = "vulkan.slang.photosynthesis_process_dynamic";
inline constexpr std::string_view optix_photosynthesis_process_dynamic = "optix.cuda.photosynthesis_process_dynamic";
inline constexpr std::string_view embree_energy_balance_process = "embree.cpu.energy_balance_process";
inline constexpr std::string_view vulkan_energy_balance_process = "vulkan.slang.energy_balance_process";
inline constexpr std::string_view optix_energy_balance_process = "optix.cuda.energy_balance_process";
inline constexpr std::string_view embree_sif_process_finalization = "embree.cpu.sif_process_finalization";
inline constexpr std::string_view vulkan_sif_process_finalization = "vulkan.slang.sif_process_finalization";
inline constexpr std::string_view optix_sif_process_finalization = "optix.cuda.sif_process_finalization";
inline constexpr std::string_view embree_sif_source_assembly = "embree.cpu.sif_source_assembly";
inline constexpr std::string_view vulkan_sif_source_assembly = "vulkan.slang.sif_source_assembly";
inline constexpr std::string_view optix_sif_source_assembly = "optix.cuda.sif_source_assembly";
inline constexpr std::string_view embree_lidar_point_cloud = "embree.cpu.lidar_point_cloud";
inline constexpr std::string_view vulkan_lidar_point_cloud = "vulkan.ray_query.lidar_point_cloud";
inline constexpr std::string_view optix_lidar_point_cloud = "optix.cuda.lidar_point_cloud";
inline constexpr std::string_view embree_lidar_waveform = "embree.cpu.lidar_waveform";
inline constexpr std::string_view vulkan_lidar_waveform = "vulkan.ray_query.lidar_waveform";
inline constexpr std::string_view optix_lidar_waveform = "optix.cuda.lidar_waveform";
}  // namespace executors

inline NativeExecutionIdentity make_identity(NativeBackend backend, NativeWorkflow workflow,
                                             std::string_view executor) {
    return NativeExecutionIdentity{backend, workflow, std::string(executor), true};
}

}  // namespace vora
