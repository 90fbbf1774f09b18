// Raw Embree throughput: closest hits of random single rays on a scene read
// from a file, the reference the renderer benchmarks compare against. Builds
// the scene as the CPU scene manager does: one Embree scene per mesh, placed
// by instances in one top-level scene.
//
// Scene file, little-endian: u32 mesh count; per mesh u32 vertex count, u32
// triangle count, float[3 * vertices], u32[3 * triangles]; u32 instance count;
// per instance u32 mesh index, float[12] row-major 3x4 transform.
//
// Usage: vora_bench_embree_raw SCENE_FILE RAYS THREADS
// Prints: rays=<n> seconds=<s> rays_per_second=<r> hits=<h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/embree.h"

namespace {

template <typename T>
T read(std::ifstream& in) {
    T value{};
    in.read(reinterpret_cast<char*>(&value), sizeof value);
    if (!in) {
        throw std::runtime_error("truncated scene file");
    }
    return value;
}

template <typename T>
std::vector<T> read_array(std::ifstream& in, std::size_t count) {
    std::vector<T> values(count);
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(count * sizeof(T)));
    if (!in) {
        throw std::runtime_error("truncated scene file");
    }
    return values;
}

struct Bounds {
    float lo[3] = {1e30f, 1e30f, 1e30f};
    float hi[3] = {-1e30f, -1e30f, -1e30f};
};

RTCScene load_scene(RTCDevice device, const char* path, Bounds& bounds) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error(std::string("cannot open ") + path);
    }
    std::vector<RTCScene> meshes(read<std::uint32_t>(in));
    std::vector<std::vector<float>> mesh_vertices(meshes.size());
    for (std::size_t m = 0; m < meshes.size(); ++m) {
        const auto vertex_count = read<std::uint32_t>(in);
        const auto triangle_count = read<std::uint32_t>(in);
        mesh_vertices[m] = read_array<float>(in, 3 * std::size_t{vertex_count});
        const std::vector<std::uint32_t> indices = read_array<std::uint32_t>(in, 3 * std::size_t{triangle_count});
        RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
        std::copy(mesh_vertices[m].begin(), mesh_vertices[m].end(),
                  static_cast<float*>(rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                                              3 * sizeof(float), vertex_count)));
        std::copy(indices.begin(), indices.end(),
                  static_cast<std::uint32_t*>(rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0,
                                                                      RTC_FORMAT_UINT3, 3 * sizeof(std::uint32_t),
                                                                      triangle_count)));
        rtcCommitGeometry(geometry);
        meshes[m] = rtcNewScene(device);
        rtcAttachGeometry(meshes[m], geometry);
        rtcReleaseGeometry(geometry);
        rtcCommitScene(meshes[m]);
    }
    RTCScene top = rtcNewScene(device);
    const auto instance_count = read<std::uint32_t>(in);
    for (std::uint32_t i = 0; i < instance_count; ++i) {
        const auto mesh = read<std::uint32_t>(in);
        const std::vector<float> m = read_array<float>(in, 12);
        const float column_major[16] = {m[0], m[4], m[8], 0, m[1], m[5], m[9], 0, m[2], m[6], m[10], 0,
                                        m[3], m[7], m[11], 1};
        RTCGeometry instance = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_INSTANCE);
        rtcSetGeometryInstancedScene(instance, meshes.at(mesh));
        rtcSetGeometryTransform(instance, 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, column_major);
        rtcCommitGeometry(instance);
        rtcAttachGeometry(top, instance);
        rtcReleaseGeometry(instance);
        const std::vector<float>& v = mesh_vertices[mesh];
        for (std::size_t k = 0; k < v.size(); k += 3) {
            for (int a = 0; a < 3; ++a) {
                const float w = m[4 * a] * v[k] + m[4 * a + 1] * v[k + 1] + m[4 * a + 2] * v[k + 2] + m[4 * a + 3];
                bounds.lo[a] = std::min(bounds.lo[a], w);
                bounds.hi[a] = std::max(bounds.hi[a], w);
            }
        }
    }
    rtcCommitScene(top);
    for (RTCScene mesh : meshes) {
        rtcReleaseScene(mesh);
    }
    return top;
}

// Rays from uniform points of the scene box in uniform directions.
std::vector<RTCRayHit> random_rays(const Bounds& bounds, std::size_t count, std::uint64_t seed) {
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<RTCRayHit> rays(count);
    for (RTCRayHit& r : rays) {
        const float z = 2.0f * unit(engine) - 1.0f;
        const float phi = 6.2831853f * unit(engine);
        const float s = std::sqrt(std::max(0.0f, 1.0f - z * z));
        r.ray.org_x = bounds.lo[0] + unit(engine) * (bounds.hi[0] - bounds.lo[0]);
        r.ray.org_y = bounds.lo[1] + unit(engine) * (bounds.hi[1] - bounds.lo[1]);
        r.ray.org_z = bounds.lo[2] + unit(engine) * (bounds.hi[2] - bounds.lo[2]);
        r.ray.dir_x = s * std::cos(phi);
        r.ray.dir_y = s * std::sin(phi);
        r.ray.dir_z = z;
        r.ray.tnear = 1e-4f;
        r.ray.tfar = 1e30f;
        r.ray.mask = 0xFFFFFFFFu;
        r.ray.flags = 0;
        r.hit.geomID = RTC_INVALID_GEOMETRY_ID;
        r.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    }
    return rays;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SCENE_FILE RAYS THREADS\n", argv[0]);
        return 2;
    }
    const std::size_t ray_count = std::stoull(argv[2]);
    const unsigned threads = static_cast<unsigned>(std::max(1, std::stoi(argv[3])));
    RTCDevice device = rtcNewDevice(nullptr);
    Bounds bounds;
    RTCScene scene = load_scene(device, argv[1], bounds);

    std::vector<std::vector<RTCRayHit>> batches;
    for (unsigned t = 0; t < threads; ++t) {
        batches.push_back(random_rays(bounds, ray_count / threads, 12345 + t));
    }
    std::vector<std::size_t> hits(threads, 0);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::size_t own = 0;
            for (RTCRayHit& ray : batches[t]) {
                vora::embree_api::intersect1(scene, ray);
                own += ray.hit.geomID != RTC_INVALID_GEOMETRY_ID;
            }
            hits[t] = own;
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::size_t traced = 0;
    std::size_t hit_total = 0;
    for (unsigned t = 0; t < threads; ++t) {
        traced += batches[t].size();
        hit_total += hits[t];
    }
    std::printf("rays=%zu seconds=%.6f rays_per_second=%.1f hits=%zu\n", traced, seconds, traced / seconds, hit_total);
    rtcReleaseScene(scene);
    rtcReleaseDevice(device);
    return 0;
}
