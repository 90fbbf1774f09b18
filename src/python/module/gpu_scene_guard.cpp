#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "python/module/define_module.h"

namespace py = pybind11;

namespace vora {
namespace {

// Python scene objects with a render of them running. A render reports
// progress to Python, and other Python threads run while it does; a scene
// changed then would free or rewrite the device tables the render still reads.
std::mutex running_mutex;
std::multiset<const void*> running_scenes;

class RunningRender {
public:
    explicit RunningRender(const void* scene) : scene_(scene) {
        std::lock_guard lock(running_mutex);
        running_scenes.insert(scene_);
    }
    ~RunningRender() {
        std::lock_guard lock(running_mutex);
        running_scenes.erase(running_scenes.find(scene_));
    }
    RunningRender(const RunningRender&) = delete;
    RunningRender& operator=(const RunningRender&) = delete;

private:
    const void* scene_;
};

bool is_rendering(const void* scene) {
    std::lock_guard lock(running_mutex);
    return running_scenes.count(scene) > 0;
}

bool starts_with_any(std::string_view name, std::initializer_list<std::string_view> prefixes) {
    for (const std::string_view prefix : prefixes) {
        if (name.substr(0, prefix.size()) == prefix) {
            return true;
        }
    }
    return false;
}

// Methods that change a scene: its setters, adders, uploads, clears, builds and refits.
bool changes_scene(std::string_view name) {
    return starts_with_any(name, {"set_", "add_", "update_", "upload_", "clear_", "build", "refit_"});
}

// Wrapped methods keep their docstrings, which pybind11 needs for the life of the module.
const char* kept_doc(const py::object& method) {
    static std::deque<std::string> docs;
    const py::object doc = py::getattr(method, "__doc__", py::none());
    docs.push_back(doc.is_none() ? std::string() : doc.cast<std::string>());
    return docs.back().c_str();
}

// Replaces each method of cls that `select` picks by one that runs `wrap`
// (method name, original method, self, args, kwargs).
template <typename Select, typename Wrap>
void wrap_methods(py::object cls, Select select, Wrap wrap) {
    const py::list names = cls.attr("__dict__").attr("keys")();
    for (const py::handle item : names) {
        const std::string name = item.cast<std::string>();
        if (!select(name)) {
            continue;
        }
        py::object original = cls.attr(name.c_str());
        cls.attr(name.c_str()) = py::cpp_function(
            [name, original, wrap](py::handle self, py::args args, py::kwargs kwargs) {
                return wrap(name, original, self, args, kwargs);
            },
            py::name(name.c_str()), py::is_method(cls), py::doc(kept_doc(original)));
    }
}

// The scene's changing methods refuse while a render of it runs, with the CPU scene's message.
void guard_scene_class(py::object cls, std::initializer_list<std::string_view> render_prefixes) {
    wrap_methods(cls, [](const std::string& name) { return changes_scene(name); },
                 [](const std::string& name, const py::object& original, py::handle self, const py::args& args,
                    const py::kwargs& kwargs) -> py::object {
                     if (is_rendering(self.ptr())) {
                         throw std::runtime_error(name + ": the scene cannot change while a render of it is running");
                     }
                     return original(self, *args, **kwargs);
                 });
    wrap_methods(cls, [render_prefixes](const std::string& name) { return starts_with_any(name, render_prefixes); },
                 [](const std::string&, const py::object& original, py::handle self, const py::args& args,
                    const py::kwargs& kwargs) -> py::object {
                     const RunningRender running(self.ptr());
                     return original(self, *args, **kwargs);
                 });
}

// Simulator launches run on the scene they are given first (or as `scene`).
void guard_simulator_class(py::object cls) {
    wrap_methods(cls, [](const std::string& name) { return starts_with_any(name, {"simulate", "run_"}); },
                 [](const std::string&, const py::object& original, py::handle self, const py::args& args,
                    const py::kwargs& kwargs) -> py::object {
                     const py::handle scene = kwargs.contains("scene") ? py::handle(kwargs["scene"])
                                              : args.size() > 0        ? py::handle(args[0])
                                                                       : py::handle();
                     if (!scene) {
                         return original(self, *args, **kwargs);
                     }
                     const RunningRender running(scene.ptr());
                     return original(self, *args, **kwargs);
                 });
}

}  // namespace

void guard_gpu_scene_changes(py::module_& m) {
    // The wrapped methods show the originals' docstrings only.
    py::options options;
    options.disable_function_signatures();
    guard_scene_class(m.attr("VulkanSceneManager"), {"simulate_", "run_", "trace_"});
    guard_scene_class(m.attr("SceneManager"), {});
    guard_simulator_class(m.attr("Simulator"));
}

}  // namespace vora
