// Face reverse transport of the energy balance: one launch index per
// (triangle of the instance's mesh, instance, sample). Each sample draws the
// same point and cosine-weighted directions as the CPU renderer and adds
// the radiance it sees, weighted by pi / samples, plus the direct sun on
// the face, to the primitive's top (and bottom) accumulation.

#include "cpu/face_samples.h"
#include "cuda/atomics.h"
#include "optix/energy_balance_region.h"
#include "physics/planck.h"
#include "physics/ray_offset.h"
#include "physics/surface_hit.h"
#include "program_support.h"

using namespace vora;

namespace {

constexpr float default_emissivity = 0.97f;
constexpr float ray_t_min = 1e-4f;
constexpr float ray_t_max = 1e30f;
constexpr int32_t longwave = 1;
constexpr int32_t shortwave = 0;

// Both ray types of the energy-balance table reach "__closesthit__eb_rrt"
// (pairs of hit records per mesh) and its one miss record.
__device__ backend::RayHit trace_face_ray(OptixTraversableHandle scene, float3 o, float3 d, unsigned int ray_type,
                                          unsigned int flags) {
    backend::RayHit hit;
    hit.t = ray_t_max;
    unsigned int p0 = 0;
    unsigned int p1 = 0;
    programs::split_pointer(&hit, p0, p1);
    optixTrace(scene, o, d, ray_t_min, ray_t_max, 0.0f, 255u, OPTIX_RAY_FLAG_DISABLE_ANYHIT | flags, ray_type,
               programs::ray_type_count, 0u, p0, p1);
    return embree::turbid_lattice_merged(programs::scene_lattices(), o, d, ray_t_min, ray_t_max, nullptr, hit);
}

__device__ bool occluded(OptixTraversableHandle scene, float3 o, float3 d) {
    return trace_face_ray(scene, o, d, programs::shadow_ray, OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT).hit;
}

// World-space triangle `tri` of instance `inst`, as the CPU scene lists it.
__device__ backend::PrimitiveGeometry world_primitive(const SceneData& s, int32_t inst, int32_t tri) {
    const int32_t mesh = s.instance_mesh_ids[inst];
    const float* xform = s.instance_transforms + 12 * static_cast<int64_t>(inst);
    const int3 t = s.mesh_indices[mesh][tri];
    const float3* v = s.mesh_vertices[mesh];
    backend::PrimitiveGeometry prim;
    prim.vertex0 = embree::transform_point(xform, v[t.x]);
    prim.vertex1 = embree::transform_point(xform, v[t.y]);
    prim.vertex2 = embree::transform_point(xform, v[t.z]);
    prim.normal = embree::world_front_normal(xform, prim.vertex0, prim.vertex1, prim.vertex2, prim.area);
    return prim;
}

// The scene primitive of launch index (tri, inst), -1 for an index past the
// triangles of the instance's mesh.
__device__ int32_t launch_primitive(const SceneData& s, int32_t inst, int32_t tri) {
    if (inst >= s.lookup_instance_count) {
        return -1;
    }
    const int32_t mesh = s.instance_mesh_ids[inst];
    if (mesh < 0 || mesh >= s.mesh_count || tri >= s.mesh_triangle_counts[mesh]) {
        return -1;
    }
    const int32_t g = s.instance_primitive_offsets[inst] + tri;
    return g >= 0 && g < s.primitive_count ? g : -1;
}

struct FaceCall {
    const SceneData& s;
    const EnergyBalanceRegion& eb;
    float3 sun_direction;
    bool has_sun;

    __device__ float temperature(int32_t g, int32_t material) const {
        if (s.primitive_temperatures != nullptr && g >= 0 && g < s.primitive_count) {
            return s.primitive_temperatures[g];
        }
        if (material >= 0 && material < s.material_count) {
            return s.materials[material].scalar_params[2];
        }
        return 0.0f;
    }

    __device__ float emissivity(int32_t g) const {
        if (s.primitive_emissivities != nullptr && g >= 0 && g < s.primitive_count) {
            return s.primitive_emissivities[g];
        }
        return default_emissivity;
    }

    // Only the lit face of an opaque primitive reflects the sun.
    __device__ float reflected_sun(const backend::RayHit& hit, float a, float3 direction) const {
        const backend::PrimitiveGeometry prim = world_primitive(s, hit.instance_id, hit.primitive_id);
        const float c = embree::met_face_sun_cosine(prim.normal, direction, sun_direction);
        if (!(c > 0.0f)) {
            return 0.0f;
        }
        const float3 centroid = (1.0f / 3.0f) * (prim.vertex0 + prim.vertex1 + prim.vertex2);
        if (occluded(s.ias_handle, embree::offset_ray_origin(centroid, prim.normal, sun_direction), sun_direction)) {
            return 0.0f;
        }
        return a * embree::inv_pi_f * eb.sun_irradiance * c;
    }

    __device__ float incoming(float3 origin, float3 direction) const {
        const backend::RayHit hit = trace_face_ray(s.ias_handle, origin, direction, programs::radiance_ray, 0u);
        const bool lw = eb.band_type == longwave;
        if (!hit.hit) {
            return lw ? eb.sky_lw_radiance : eb.sky_diffuse_radiance;
        }
        const int32_t g = hit.global_primitive_id;
        if (lw) {
            const float t = temperature(g, hit.material_id);
            if (!(t > 0.0f)) {
                return 0.0f;
            }
            return emissivity(g) * stefan_boltzmann * t * t * t * t * embree::inv_pi_f;
        }
        if (g < 0 || eb.sw_albedos == nullptr || g >= s.primitive_count) {
            return 0.0f;
        }
        const float a = eb.sw_albedos[g];
        if (!(a > 0.0f)) {
            return 0.0f;
        }
        float radiance = a * eb.sky_diffuse_radiance;
        if (has_sun) {
            radiance += reflected_sun(hit, a, direction);
        }
        return radiance;
    }

    __device__ float direct_sun(float3 n, float3 origin) const {
        if (eb.band_type != shortwave || !has_sun) {
            return 0.0f;
        }
        const float c = dot(n, sun_direction);
        if (!(c > 0.0f) || occluded(s.ias_handle, origin, sun_direction)) {
            return 0.0f;
        }
        return c * eb.sun_irradiance / static_cast<float>(eb.n_samples);
    }
};

}  // namespace

extern "C" __global__ void __raygen__eb_rrt() {
    const LaunchParams& p = programs::launch_params();
    const SceneData& s = p.scene;
    const EnergyBalanceRegion& eb = energy_balance_region(p);
    const uint3 index = optixGetLaunchIndex();
    const auto tri = static_cast<int32_t>(index.x);
    const auto inst = static_cast<int32_t>(index.y);
    const auto sample = static_cast<int32_t>(index.z);
    const int32_t g = launch_primitive(s, inst, tri);
    if (g < 0) {
        return;
    }
    const FaceCall call{s, eb, normalize(eb.sun_dir), eb.sun_irradiance > 0.0f};
    const float weight = embree::pi_f / static_cast<float>(eb.n_samples);
    const backend::PrimitiveGeometry prim = world_primitive(s, inst, tri);
    const float3 n = prim.normal;
    embree::FaceSample face = embree::draw_face_sample(prim, g, sample, embree::face_sample_stream(0));
    const float3 up_origin = embree::offset_along(face.point, n);
    cuda::atomic_add(eb.top + g,
                     double(call.incoming(up_origin, face.up_direction) * weight + call.direct_sun(n, up_origin)));
    if (eb.bottom != nullptr) {
        const float3 down = -n;
        const float3 down_dir = embree::sample_cosine_direction(down, face.rng);
        const float3 down_origin = embree::offset_along(face.point, down);
        cuda::atomic_add(eb.bottom + g,
                         double(call.incoming(down_origin, down_dir) * weight + call.direct_sun(down, down_origin)));
    }
}

// Escaping rays leave the record a miss; hits are recorded as the radiance
// closest hit records them, with the normals facing the ray.
extern "C" __global__ void __miss__eb_rrt() {}

// A trace that skips faces ignores the listed faces near its origin.
extern "C" __global__ void __anyhit__eb_rrt() {
    if (programs::candidate_skipped(static_cast<int32_t>(optixGetInstanceIndex()))) {
        optixIgnoreIntersection();
    }
}

extern "C" __global__ void __closesthit__eb_rrt() {
    const auto& mesh = *reinterpret_cast<const HitGroupData*>(optixGetSbtDataPointer());
    backend::RayHit& hit = *programs::payload_pointer<backend::RayHit>();
    const auto primitive = static_cast<int32_t>(optixGetPrimitiveIndex());
    const auto instance = static_cast<int32_t>(optixGetInstanceIndex());
    hit.hit = true;
    hit.t = optixGetRayTmax();
    hit.material_id = mesh.material_id;
    hit.primitive_id = primitive;
    hit.instance_id = instance;
    const int32_t* offsets = programs::launch_params().scene.instance_primitive_offsets;
    hit.global_primitive_id = offsets != nullptr ? offsets[instance] + primitive : -1;
    if (mesh.vertices != nullptr && mesh.indices != nullptr) {
        const float2 uv = optixGetTriangleBarycentrics();
        float xform[12];
        // Only the scene's own structure is traced here.
        programs::given_instance_transform(programs::launch_params().scene.given_transforms, xform);
        embree::fill_surface_normals(hit, mesh.vertices, mesh.normals, mesh.indices[primitive], uv.x, uv.y, xform,
                                     optixGetWorldRayDirection());
    }
}

#include "raygen_eb_multiband.h"
#include "raygen_turbid_leaf.h"
