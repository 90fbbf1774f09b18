/*
 * Declares the parts of the VK_EXT_shader_object extension that the backend uses: compute shader
 * objects whose driver binary can be read back and later turned into a shader object again. When
 * the included Vulkan headers already define VK_EXT_shader_object, the whole block is skipped and
 * the headers' own declarations serve instead. ShaderObjects then holds, for one device, the
 * loaded entry points together with the binary identity, and it defaults to disabled with null
 * pointers.
 */
#pragma once

// Compute shader objects (VK_EXT_shader_object), which can be created again
// from the binary the driver gives for one. The system headers may predate the
// extension: what the backend uses of it is declared here then.

#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan.h>

#ifndef VK_EXT_shader_object
#define VK_EXT_shader_object 1
VK_DEFINE_NON_DISPATCHABLE_HANDLE(VkShaderEXT)
#define VK_EXT_SHADER_OBJECT_EXTENSION_NAME "VK_EXT_shader_object"
#define VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_OBJECT_FEATURES_EXT ((VkStructureType)1000482000)
#define VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_OBJECT_PROPERTIES_EXT ((VkStructureType)1000482001)
#define VK_STRUCTURE_TYPE_SHADER_CREATE_INFO_EXT ((VkStructureType)1000482002)
#define VK_INCOMPATIBLE_SHADER_BINARY_EXT ((VkResult)1000482000)

typedef enum VkShaderCodeTypeEXT {
    VK_SHADER_CODE_TYPE_BINARY_EXT = 0,
    VK_SHADER_CODE_TYPE_SPIRV_EXT = 1,
    VK_SHADER_CODE_TYPE_MAX_ENUM_EXT = 0x7FFFFFFF
} VkShaderCodeTypeEXT;
typedef VkFlags VkShaderCreateFlagsEXT;

typedef struct VkPhysicalDeviceShaderObjectFeaturesEXT {
    VkStructureType sType;
    void* pNext;
    VkBool32 shaderObject;
} VkPhysicalDeviceShaderObjectFeaturesEXT;

typedef struct VkPhysicalDeviceShaderObjectPropertiesEXT {
    VkStructureType sType;
    void* pNext;
    uint8_t shaderBinaryUUID[VK_UUID_SIZE];
    uint32_t shaderBinaryVersion;
} VkPhysicalDeviceShaderObjectPropertiesEXT;

// Member order and types follow the extension's structure exactly, since the driver reads it by
// layout.
typedef struct VkShaderCreateInfoEXT {
    VkStructureType sType;
    const void* pNext;
    VkShaderCreateFlagsEXT flags;
    VkShaderStageFlagBits stage;
    VkShaderStageFlags nextStage;
    VkShaderCodeTypeEXT codeType;
    size_t codeSize;
    const void* pCode;
    const char* pName;
    uint32_t setLayoutCount;
    const VkDescriptorSetLayout* pSetLayouts;
    uint32_t pushConstantRangeCount;
    const VkPushConstantRange* pPushConstantRanges;
    const VkSpecializationInfo* pSpecializationInfo;
} VkShaderCreateInfoEXT;

// These are pointer types only; the functions are extension commands, fetched at run time into
// ShaderObjects.
typedef VkResult(VKAPI_PTR* PFN_vkCreateShadersEXT)(VkDevice device, uint32_t createInfoCount,
                                                    const VkShaderCreateInfoEXT* pCreateInfos,
                                                    const VkAllocationCallbacks* pAllocator, VkShaderEXT* pShaders);
typedef void(VKAPI_PTR* PFN_vkDestroyShaderEXT)(VkDevice device, VkShaderEXT shader,
                                                const VkAllocationCallbacks* pAllocator);
typedef VkResult(VKAPI_PTR* PFN_vkGetShaderBinaryDataEXT)(VkDevice device, VkShaderEXT shader, size_t* pDataSize,
                                                          void* pData);
typedef void(VKAPI_PTR* PFN_vkCmdBindShadersEXT)(VkCommandBuffer commandBuffer, uint32_t stageCount,
                                                 const VkShaderStageFlagBits* pStages, const VkShaderEXT* pShaders);
#endif

namespace vora::vulkan {

// The device's entry points of the extension, and the identity of its
// binaries; all null (and `enabled` false) where the device lacks it.
struct ShaderObjects {
    bool enabled = false;
    // A stored binary can be handed back to the driver only while the device still reports this
    // UUID and version.
    std::uint8_t binary_uuid[VK_UUID_SIZE] = {};
    std::uint32_t binary_version = 0;
    // Each pointer is null unless enabled is true, so callers check enabled before calling through
    // any of them.
    PFN_vkCreateShadersEXT create = nullptr;
    PFN_vkDestroyShaderEXT destroy = nullptr;
    PFN_vkGetShaderBinaryDataEXT binary = nullptr;
    PFN_vkCmdBindShadersEXT bind = nullptr;
};

}  // namespace vora::vulkan
