// The microwave methods of the OptiX Simulator: the parameter record built
// from NumPy tables and look-up-table lists, and the image it renders.

#include "python/microwave/optix_microwave_bindings.h"

#include <stdexcept>
#include <string>

#include <pybind11/numpy.h>

#include "microwave/microwave_params.h"
#include "microwave/parameter_domain.h"
#include "python/module/numpy_helpers.h"

namespace py = pybind11;

namespace vora {
namespace {

using Params = Simulator::MicrowaveParams;
using Record = Simulator::MwMaterialRecord;

struct TableMessages {
    const char* mueller_rank;       // null: no rank check before the extents are read
    const char* trunk_columns;
};

// Kind tags stored in each record: soil 1, vegetation 2, trunk 3. The renderer tells the rows of
// the one material list apart by these.
constexpr std::int32_t soil_kind = 1;
constexpr std::int32_t vegetation_kind = 2;
constexpr std::int32_t trunk_kind = 3;

// Copies the first `count` values with no bounds check. Every caller here first proves that
// `count` fits: exact extents for the Mueller and specular tables, a size check for the two CDFs.
std::vector<float> first_values(const FloatArray& array, std::size_t count) {
    const float* data = array.data();
    return std::vector<float>(data, data + count);
}

// Fills the table of a vegetation or trunk record from entry `row` of the list
// `argument`; the item count and every extent are checked before any value is read.
void read_lut(const py::handle entry, Record& record, const char* rank_message, bool trunk, const char* argument,
              py::ssize_t row) {
    // The list entry is turned into a tuple, so a list or any other sequence of the tables is
    // accepted as well as a tuple.
    const py::tuple items = py::tuple(py::reinterpret_borrow<py::object>(entry));
    // A vegetation entry takes exactly three items. A trunk entry may add a fourth, its specular
    // table. Any other count is a ValueError naming the list and the row, e.g.
    // "mw_veg_mueller_luts[2]".
    if (items.size() != 3 && !(trunk && items.size() == 4)) {
        throw py::value_error(std::string(argument) + "[" + std::to_string(row) + "]: expected a tuple of " +
                              (trunk ? "3 or 4 items (mueller_lut, cts cdf, dphi cdf[, specular_mueller])"
                                     : "3 items (mueller_lut, cts cdf, dphi cdf)") +
                              ", got " + std::to_string(items.size()));
    }
    const auto mueller = py::cast<FloatArray>(items[0]);
    const auto cts = py::cast<FloatArray>(items[1]);
    const auto dphi = py::cast<FloatArray>(items[2]);
    // In passive mode a wrong rank fails here with the mode's own RuntimeError text. In active
    // mode the message is null and the shape check below reports the error instead.
    if (rank_message != nullptr && mueller.ndim() != 5) {
        throw std::runtime_error(rank_message);
    }
    const py::ssize_t n_cti = mueller.shape(0);
    const py::ssize_t n_cts = mueller.shape(1);
    const py::ssize_t n_dphi = mueller.shape(2);
    if (mueller.ndim() != 5 || mueller.shape(3) != 4 || mueller.shape(4) != 4) {
        throw std::invalid_argument("mueller_lut must have shape (cti, cts, dphi, 4, 4)");
    }
    // For example, 10 cti by 8 cts by 12 dphi gives cts_count 80, dphi_count 960, and 960 × 16 =
    // 15360 Mueller values.
    const auto cts_count = static_cast<std::size_t>(n_cti * n_cts);
    const auto dphi_count = cts_count * static_cast<std::size_t>(n_dphi);
    // The CDF arrays may be longer than needed. Only their first cts_count and dphi_count values
    // are kept, whatever their shape.
    if (static_cast<std::size_t>(cts.size()) < cts_count) {
        throw std::invalid_argument("cts distribution needs n_cti * n_cts values");
    }
    if (static_cast<std::size_t>(dphi.size()) < dphi_count) {
        throw std::invalid_argument("dphi distribution needs n_cti * n_cts * n_dphi values");
    }
    record.n_cti = static_cast<std::int32_t>(n_cti);
    record.n_cts = static_cast<std::int32_t>(n_cts);
    record.n_dphi = static_cast<std::int32_t>(n_dphi);
    record.mueller_lut = first_values(mueller, dphi_count * 16);
    record.cdf_cts = first_values(cts, cts_count);
    record.cdf_dphi = first_values(dphi, dphi_count);
    // When the fourth item is absent or None, the record keeps its default n_cos and specular
    // table.
    if (items.size() == 4 && !items[3].is_none()) {
        const auto specular = py::cast<FloatArray>(items[3]);
        // The specular table is one 4×4 matrix per cosine row, so exactly n_cos × 16 values are
        // copied.
        if (specular.ndim() != 3 || specular.shape(1) != 4 || specular.shape(2) != 4) {
            throw std::runtime_error("trunk specular_mueller must be 3-D (n_cos, 4, 4)");
        }
        record.n_cos = static_cast<std::int32_t>(specular.shape(0));
        record.specular_mueller = first_values(specular, static_cast<std::size_t>(specular.shape(0)) * 16);
    }
}

// A non-empty table of another rank is refused naming its argument.
template <typename Array>
void check_table_rank(const Array& table, py::ssize_t rank, const char* argument, const char* shape) {
    // An empty table of any rank passes. This lets the (0,) default arrays through, and the size
    // guards in microwave_params then skip them.
    if (table.size() > 0 && table.ndim() != rank) {
        throw std::invalid_argument(std::string(argument) + " must be " + shape + " (got " +
                                    std::to_string(table.ndim()) + "-D)");
    }
}

// Row `row` of a parameter table pairs with entry `row` of its list. A shorter list, or a None
// entry, leaves that record without a table, and no error is raised.
void read_lut_entry(const py::list& luts, py::ssize_t row, Record& record, const char* rank_message, bool trunk) {
    if (row < static_cast<py::ssize_t>(luts.size()) && !luts[static_cast<std::size_t>(row)].is_none()) {
        read_lut(luts[static_cast<std::size_t>(row)], record, rank_message, trunk,
                 trunk ? "mw_trunk_mueller_luts" : "mw_veg_mueller_luts", row);
    }
}

// Checks the scalar arguments and table ranks, then turns every soil, vegetation and trunk row
// into a record, appended in that order to one list. A material index therefore counts the soil
// rows first. Last, the material map is checked against the total row count.
Params microwave_params(float frequency, int n_channels, int spp, int max_depth, float air_temperature,
                        bool include_atmosphere, float atm_tau, const FloatArray& soil, const FloatArray& vegetation,
                        const FloatArray& trunk, const Int32Array& material_map, const py::list& veg_luts,
                        const py::list& trunk_luts, bool active) {
    microwave::check_microwave_frequency(frequency);
    microwave::check_air_temperature(air_temperature);
    // atm_tau is range-checked only when the atmosphere is included. A passive call with
    // include_atmosphere false accepts any value; the active path always passes true.
    if (include_atmosphere) microwave::check_atmosphere_depth("atm_tau", atm_tau);
    if (n_channels != 1 && n_channels != 2 && n_channels != 4) {
        throw std::invalid_argument("n_channels must be 1, 2 or 4 (got " + std::to_string(n_channels) + ")");
    }
    check_table_rank(soil, 2, "mw_soil_params", "a 2-D table [rows, columns]");
    check_table_rank(vegetation, 2, "mw_veg_params", "a 2-D table [rows, columns]");
    check_table_rank(trunk, 2, "mw_trunk_params", "a 2-D table [rows, columns]");
    check_table_rank(material_map, 1, "material_map", "a 1-D array");
    Params p;
    p.frequency = frequency;
    p.n_channels = n_channels;
    p.spp = spp;
    p.max_depth = max_depth;
    p.air_temperature = air_temperature;
    p.atm_tau = atm_tau;
    p.include_atmosphere = include_atmosphere;
    // In active mode both rank messages are null, so read_lut lets its shape check report a
    // Mueller table of the wrong rank.
    const char* veg_rank = active ? nullptr : "mueller_lut must be 5-D (cti,cts,dphi,4,4)";
    const char* trunk_rank = active ? nullptr : "trunk mueller_lut must be 5-D (cti,cts,dphi,4,4)";
    // A soil row needs at least 10 columns. Columns 10 and 11 are optional, and anything past 12
    // is ignored.
    if (soil.size() > 0) {
        const auto rows = soil.unchecked<2>();
        if (rows.shape(1) < 10) {
            throw std::invalid_argument("mw_soil_params must have at least 10 columns");
        }
        // With 10 columns, params[0..9] are read and params[10] and params[11] take 0.008 and
        // 0.04. With 11 columns, only params[11] is defaulted.
        const py::ssize_t columns = rows.shape(1) < 12 ? rows.shape(1) : 12;
        for (py::ssize_t i = 0; i < rows.shape(0); ++i) {
            Record r;
            r.kind = soil_kind;
            for (py::ssize_t c = 0; c < columns; ++c) {
                r.params[c] = rows(i, c);
            }
            if (columns < 11) {
                r.params[10] = 0.008f;
            }
            if (columns < 12) {
                r.params[11] = 0.04f;
            }
            // The emission, and the backscatter's semi-empirical permittivity, read the effective temperature;
            // the backscatter's trunk-ground bounce takes the soil at its surface temperature.
            const std::string row = "mw_soil_params row " + std::to_string(i);
            // The domain check uses the temperature in column 9. soil_temperatures_read picks
            // which readings apply from the mode flags.
            microwave::check_soil_domain(
                row, r.params,
                microwave::soil_temperatures_read(r.params[9], true, !active, microwave::SoilTemperatures::both));
            // Permittivity is checked once for the call's mode. In active mode it is checked a
            // second time with the last flag set.
            microwave::check_soil_permittivity_finite(row, frequency, r.params, active, false);
            if (active) microwave::check_soil_permittivity_finite(row, frequency, r.params, true, true);
            p.materials.push_back(std::move(r));
        }
    }
    if (vegetation.size() > 0) {
        const auto rows = vegetation.unchecked<2>();
        if (rows.shape(1) < 6) {
            throw std::invalid_argument("mw_veg_params must have at least 6 columns");
        }
        for (py::ssize_t j = 0; j < rows.shape(0); ++j) {
            Record r;
            r.kind = vegetation_kind;
            for (py::ssize_t c = 0; c < 6; ++c) {
                r.params[c] = rows(j, c);
            }
            // Columns 6 and 7 are optional and repeat column 0 when absent. A 6-column row [a, b,
            // c, d, e, f] gets params[6] = params[7] = a.
            r.params[6] = rows.shape(1) >= 7 ? rows(j, 6) : rows(j, 0);
            r.params[7] = rows.shape(1) >= 8 ? rows(j, 7) : rows(j, 0);
            microwave::check_vegetation_domain("mw_veg_params row " + std::to_string(j), r.params, !active);
            read_lut_entry(veg_luts, j, r, veg_rank, false);
            p.materials.push_back(std::move(r));
        }
    }
    if (trunk.size() > 0) {
        // Trunk rows need 7 columns, and any beyond that are ignored. Unlike the soil and
        // vegetation column checks, a short table fails with a RuntimeError here.
        if (trunk.shape(1) < 7) {
            throw std::runtime_error(active ? "mw_trunk_params must have 7 columns (active path)"
                                            : "mw_trunk_params must have 7 columns (radius, length, moisture, "
                                              "temperature, ax_x, ax_y, ax_z)");
        }
        const auto rows = trunk.unchecked<2>();
        for (py::ssize_t k = 0; k < rows.shape(0); ++k) {
            Record r;
            r.kind = trunk_kind;
            for (py::ssize_t c = 0; c < 7; ++c) {
                r.params[c] = rows(k, c);
            }
            // The backscatter's trunk-ground bounce reads the radius.
            microwave::check_trunk_domain("mw_trunk_params row " + std::to_string(k), r.params, active);
            // Trunk list entries are read with `trunk` true, so they may carry the optional
            // specular table.
            read_lut_entry(trunk_luts, k, r, trunk_rank, true);
            p.materials.push_back(std::move(r));
        }
    }
    // An empty map leaves p.material_map empty, and the index check below then has nothing to
    // check.
    if (material_map.size() > 0) {
        const auto map = material_map.unchecked<1>();
        p.material_map.assign(map.data(0), map.data(0) + map.shape(0));
    }
    // A surface mapped to a missing row would emit at the air temperature as if unmapped.
    const auto rows = static_cast<std::int64_t>(p.materials.size());
    for (std::size_t i = 0; i < p.material_map.size(); ++i) {
        const std::int32_t index = p.material_map[i];
        if (index < -1 || index >= rows) {
            throw std::invalid_argument("material_map[" + std::to_string(i) + "] = " + std::to_string(index) +
                                        " names no microwave material (there are " + std::to_string(rows) +
                                        ": the soil rows, then the vegetation rows, then the trunk rows; -1 for none)");
        }
    }
    return p;
}

// Runs the passive or active simulator and shapes its flat image as (height, width, n_channels).
// It takes the sensor size from the scene data as it stands after the render.
py::array image_of(Simulator& simulator, SceneManager& scene, const Params& params, bool active) {
    const std::vector<float> image =
        active ? simulator.simulate_active_microwave(scene, params) : simulator.simulate_microwave(scene, params);
    const SceneData s = scene.get_scene_data();
    return float_array_from_data({s.sensor.height, s.sensor.width, params.n_channels}, image.data());
}

// The trailing unnamed object receives _mw_veg_lut_dims and is never read.
py::array simulate_passive(Simulator& simulator, SceneManager& scene, float frequency, int n_channels, int spp,
                           int max_depth, float air_temperature, bool include_atmosphere, float atm_tau,
                           const FloatArray& soil, const FloatArray& vegetation, const FloatArray& trunk,
                           const Int32Array& material_map, const py::list& veg_luts, const py::list& trunk_luts,
                           const py::object&) {
    const Params p = microwave_params(frequency, n_channels, spp, max_depth, air_temperature, include_atmosphere,
                                      atm_tau, soil, vegetation, trunk, material_map, veg_luts, trunk_luts, false);
    return image_of(simulator, scene, p, false);
}

// The active call has no include_atmosphere argument, and always passes true, so its atm_tau is
// always range-checked.
py::array simulate_active(Simulator& simulator, SceneManager& scene, float frequency, int n_channels, int spp,
                          int max_depth, float air_temperature, float atm_tau, const FloatArray& soil,
                          const FloatArray& vegetation, const FloatArray& trunk, const Int32Array& material_map,
                          const py::list& veg_luts, const py::list& trunk_luts) {
    const Params p = microwave_params(frequency, n_channels, spp, max_depth, air_temperature, true, atm_tau, soil,
                                      vegetation, trunk, material_map, veg_luts, trunk_luts, true);
    return image_of(simulator, scene, p, true);
}

constexpr const char* passive_doc =
    "Run passive microwave simulation.\n\nReturns numpy array of shape [height, width, n_channels] with brightness "
    "temperature (K).\nn_channels: 1=total, 2=H+V, 4=full Stokes.\natm_tau: nadir atmospheric optical depth (0 = no "
    "atmosphere).\nmw_soil_params: float32[n_soil_mats, 10] with MwSoilParams fields.\nmw_trunk_params: "
    "float32[n_trunk_mats, 7] with MwTrunkParams fields (radius, length, moisture, temperature, "
    "axis_xyz).\nmw_trunk_mueller_luts: list of trunk Mie Mueller LUT tuples (or None per entry); same shape as "
    "mw_veg_mueller_luts. None \u2192 kernel uses Fresnel fallback.\nmaterial_map: int32[n_optical_mats] mapping "
    "optical \u2192 MW material index (-1 = none).";

constexpr const char* active_doc =
    "Run active monostatic-SAR sigma0 simulation.\n\nReturns numpy array of shape [height, width, "
    "n_channels].\nn_channels: 1=total power, 4=HH/HV/VH/VV (Sinclair scattering matrix powers, NOT Stokes "
    "IQUV).\nOutput is the linear sigma0 backscatter coefficient (dimensionless); 10*log10() converts it to "
    "dB.\nT1 MVP: single-bounce (max_depth=1); multi-bounce / volume scattering are follow-ons.";

// A 1-D float array of length zero, the default for every parameter table. It passes
// check_table_rank and is skipped by the size guards.
FloatArray empty_table() { return FloatArray(std::vector<py::ssize_t>{0}); }

}  // namespace

void register_optix_microwave_methods(py::class_<Simulator>& cls) {
    // Passive defaults: 1.4 GHz, two channels (H and V), 64 samples per pixel, depth 8 and 293 K
    // air. The material tables, map and LUT lists default to empty.
    cls.def("simulate_microwave", &simulate_passive, passive_doc, py::arg("scene"), py::arg("frequency") = 1.4e9,
            py::arg("n_channels") = 2, py::arg("spp") = 64, py::arg("max_depth") = 8,
            py::arg("air_temperature") = 293.0, py::arg("include_atmosphere") = true, py::arg("atm_tau") = 0.01f,
            py::arg("mw_soil_params") = empty_table(), py::arg("mw_veg_params") = empty_table(),
            py::arg("mw_trunk_params") = empty_table(),
            py::arg("material_map") = Int32Array(std::vector<py::ssize_t>{0}),
            py::arg("mw_veg_mueller_luts") = py::list(), py::arg("mw_trunk_mueller_luts") = py::list(),
            py::arg("_mw_veg_lut_dims") = py::none());
    // Active defaults: 435 MHz, four channels, single bounce and a thinner default atmosphere than
    // the passive method.
    cls.def("simulate_active_microwave", &simulate_active, active_doc, py::arg("scene"),
            py::arg("frequency") = 4.35e8, py::arg("n_channels") = 4, py::arg("spp") = 64, py::arg("max_depth") = 1,
            py::arg("air_temperature") = 293.0, py::arg("atm_tau") = 0.005f,
            py::arg("mw_soil_params") = empty_table(), py::arg("mw_veg_params") = empty_table(),
            py::arg("mw_trunk_params") = empty_table(),
            py::arg("material_map") = Int32Array(std::vector<py::ssize_t>{0}),
            py::arg("mw_veg_mueller_luts") = py::list(), py::arg("mw_trunk_mueller_luts") = py::list());
}

}  // namespace vora
