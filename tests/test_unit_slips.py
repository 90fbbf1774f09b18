"""A value in a wrong unit (degrees Celsius for kelvin, µm for nm, a mole fraction for µmol mol-1, percent for a
fraction, degrees for radians) is refused on every backend, naming the argument, its unit and its range; the
nearest values the models compute still compute, against closed forms."""
import importlib.util
import math
from pathlib import Path

import numpy as np
import pytest

import coupled_process_requests as coupled
import turbid_residency_requests as residency
from test_cross_backend import backend_of
from test_thermal_kirchhoff import planck

BACKENDS = ["cpu", "vulkan", "optix"]
SQUARE = np.float32([[-2, -2, 0], [2, -2, 0], [2, 2, 0], [-2, 2, 0]])
UP = np.float32([[0, 0, 1]] * 4)
TRIANGLES = np.int32([[0, 1, 2], [0, 2, 3]])
CAMERA = np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 5, 0, 0, 0, 1])
THERMAL_NM, KELVIN, CELSIUS = 10000.0, 300.0, r"K \(a temperature in kelvin, not degrees Celsius\)"
RHO, AREA, HEIGHT, SUN = 0.3, 0.1, 10.0, 1000.0


def process_module(name):
    spec = importlib.util.spec_from_file_location(name, Path(__file__).parent / "process" / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


STATIC = process_module("test_photosynthesis_static")
PHYSIOLOGY = process_module("test_physiology_solve")


def leaf_process(b, name, request):
    """A leaf process that needs no scene (the OptiX one takes the simulator alone)."""
    if b.name == "optix":
        return getattr(b.vora, f"{name}_optix")(b.simulator, request)["payload"]
    return getattr(b.vora, f"{name}_{b.name}")(b.manager(), request)["payload"]


def dynamic_physiology(field):
    """The call of a dynamic physiology solve of four leaves whose input field is v."""
    return lambda b, v: leaf_process(b, "solve_physiology", PHYSIOLOGY.physiology_request(
        dynamic=True, **{field: np.full(4, v)}))["an"]


def unit_square(b):
    s = b.manager()
    s.set_populate_primitive_soa(True)
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([0.5, 1.0]))
    s.add_material(0, 0)
    s.add_instance(s.add_mesh(coupled.SQUARE, np.float32([[0, 0, 1]] * 4), coupled.TRIANGLES, 0), 0.0, 0.0, 0.0)
    s.set_sky(1)
    s.build()
    return s


def energy_balance(b, **values):
    request = coupled.energy_request()
    request.update({key: np.asarray(value, np.float64) if isinstance(value, list) else value
                    for key, value in values.items()})
    return b.process(unit_square(b), "energy_balance_process", request)


def thermal_plate(b, scalars=(), bands=1, wavelengths=(THERMAL_NM,)):
    """A black plate under a 0 K sky in thermal mode, seen from above; its material's scalar parameters given."""
    s = b.manager()
    s.set_num_bands(bands)
    s.upload_spectral_params(np.float32([1.0] * bands + [0.0] * bands))
    s.add_material(0, 0, list(scalars))
    s.add_instance(s.add_mesh(SQUARE, UP, TRIANGLES, 0), 0.0, 0.0, 0.0)
    s.set_emitter(0, np.float32([0, 0, 1]), bands)
    s.set_sensor(0, 2, 2, 4.0, 4.0, CAMERA)
    s.set_thermal_mode(True, list(wavelengths))
    s.build()
    return s


def plate_image(b, temperatures=None, scalars=()):
    s = thermal_plate(b, scalars)
    if temperatures is not None:
        s.set_primitive_temperatures(np.full(2, temperatures, np.float32))
    return b.backward(s, 4, 4)[0]


def emissive_plate(b, emissivity):
    """The black plate at 300 K, every triangle's emissivity given."""
    s = thermal_plate(b, (0.0, 0.0, KELVIN))
    s.set_primitive_emissivities(np.full(2, emissivity, np.float32))
    return b.backward(s, 4, 4)[0]


def lit_plane(b, reflectance, kind=0, shape=()):
    """Nadir radiance of a plane of the given spectral reflectance (rho0 of an RPV surface of the given k, Theta
    and rho_c) under a nadir sun of 1000 W m-2."""
    s = b.manager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([reflectance, *shape, SUN]))
    s.add_material(kind, 0)
    s.add_instance(s.add_mesh(SQUARE * 10, UP, TRIANGLES, 0), 0.0, 0.0, 0.0)
    s.set_emitter(0, np.float32([0, 0, 1]), 1 + len(shape))
    s.set_sensor(0, 2, 2, 4.0, 4.0, CAMERA)
    s.build()
    return b.backward(s, 4, 4)[0]


def crown_samples(b, fields, wavelength=550.0, sun=(0.6, 0.0, 0.8), direct=500.0):
    """The given state fields of the samples of a unit-cube crown after a one-band turbid radiation request at the
    given wavelength, sun direction (towards the sun) and direct irradiance."""
    s, domain, token, ids = crown_radiation(b, wavelength, sun, direct)
    return b.samples(s, token, fields, ids)


def crown_radiation(b, wavelength, sun, direct):
    """A unit-cube crown after a one-band turbid radiation request: (scene, domain, state token, sample ids)."""
    def build(s):
        s.set_populate_primitive_soa(True)  # the OptiX process's instance lookup tables
        s.set_num_bands(1)
        s.upload_spectral_params(np.float32([0.0]))
        s.add_material(0, -1)
        s.set_optical_turbid_media([1.0], [0], [1], [0.05], [0])
        s.add_instance(s.add_mesh(residency.CUBE, np.zeros((0, 3), np.float32),
                                  residency.CUBE_TRIANGLES.astype(np.int32), 0), 0.0, 0.0, 0.0)
        s.build()
        return s

    host = build(b.vora.EmbreeSceneManager())
    domain = b.vora._build_turbid_domain_embree(host, residency.crown_request(1), residency.config(16))["domain_id"]
    s = b.resident(host if b.name == "cpu" else build(b.manager()), host, domain)
    owner = dict(instance_id=1, component_id=2, medium_id=3, transport_medium_id=0, transport_instance_id=0,
                 reflectance=[0.1], back_reflectance=[0.1], transmittance=[0.05])
    token = b.turbid(s, "radiation_field", domain, dict(
        contract_revision=1, workflow_revision=1, wavelengths=[wavelength], band_widths=[50.0],
        direct_irradiance=[direct], sky_radiance=[20.0], sun_direction=list(sun), rays_per_sample=8,
        max_depth=4, seed=0, owners=[owner]))["state_token"]
    return s, domain, token, list(b.vora._debug_turbid_domain_samples_embree(host, domain)["sample_id"])


def crown_par_per_joule(b, wavelength):
    """Absorbed PAR over absorbed shortwave (µmol J-1) of the samples of a unit-cube crown after a one-band turbid
    radiation request at the given wavelength."""
    v = crown_samples(b, ["absorbed_sw_top", "absorbed_sw_bottom", "apar"], wavelength)
    absorbed = np.asarray(v["absorbed_sw_top"]["sunlit"], np.float64) + v["absorbed_sw_bottom"]["sunlit"]
    assert np.all(absorbed > 0)
    return np.asarray(v["apar"]["sunlit"], np.float64) / absorbed


def lidar_return(b, beam_half_angle_rad, rho=RHO):
    """Total waveform of two nadir pulses from 10 m over a grey Lambertian plane."""
    s = b.manager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([rho, 0.0]))
    s.add_material(0, 0)
    s.add_instance(s.add_mesh(SQUARE * 2, UP, TRIANGLES, 0), 0.0, 0.0, 0.0)
    s.build()
    origins = np.float32([[0.0, 0.0, HEIGHT], [0.5, -0.3, HEIGHT]]).ravel()
    out = b.lidar(s, origins, np.float32([[0, 0, -1]] * 2).ravel(), beam_half_angle_rad=beam_half_angle_rad,
                  beam_samples_per_dim=4, sensor_area=AREA)
    return out["waveform"].sum(axis=(1, 2))


BLACK_BODY = planck(THERMAL_NM, KELVIN)
LAMBERTIAN_RETURN = RHO * AREA / (math.pi * HEIGHT**2)
PAR_550 = 100.0 * 550e-9 / (6.62607015e-34 * 299792458.0 * 6.02214076e23) * 1e6  # µmol photons of 100 J at 550 nm
RPV_FLAT = (1.0, 0.0, 1.0)  # k, Theta, rho_c of an RPV surface whose reflectance factor is rho0 everywhere

# (argument, call of a backend and a value, a value in a wrong unit, the refusal, the value in the right unit,
# what it computes)
SLIPS = [
    ("energy balance air_temperature", lambda b, v: energy_balance(b, air_temperature=v)["temperature"], 25.0,
     rf"energy balance scalar is outside its domain: air_temperature must be at least 150 {CELSIUS}, not 25$",
     250.0, None),
    ("energy balance held material_initial_temperature",
     lambda b, v: energy_balance(b, material_active=np.uint8([0, 1]),
                                 material_initial_temperature=[v, 300.0])["temperature"][0], 25.0,
     rf"energy balance element is outside its domain: material_initial_temperature must be at least 150 {CELSIUS}, "
     r"not 25 \(element 0\)$", 150.0, 150.0),
    ("energy balance material_sw_albedo",
     lambda b, v: energy_balance(b, material_sw_albedo=[v, 0.2], precomputed_shortwave=False,
                                 absorbed_shortwave_top=[], absorbed_shortwave_bottom=[], sw_direct=800.0)["temperature"],
     30.0, r"energy balance element is outside its domain: material_sw_albedo must be within \[0, 1\] "
           r"\(a fraction, not percent\), not 30 \(element 0\)$", 0.99, None),
    ("energy balance material_emissivity",
     lambda b, v: energy_balance(b, material_emissivity=[0.97, v])["temperature"], 97.0,
     r"material_emissivity must be within \[0, 1\] \(a fraction, not percent\), not 97 \(element 1\)$", 0.99, None),
    ("static photosynthesis wavelengths",
     lambda b, v: leaf_process(b, "execute_photosynthesis_process_static", STATIC.static_request(
         n=1, wavelengths=(v,), absorbed_top=[[100.0]], absorbed_bottom=[[0.0]], absorbed_direct=[[0.0]],
         sunlit_fraction=[0.0]))["apar"], 0.55,
     r"photosynthesis band input is outside its domain: wavelengths must be at least 100 \(nm, not µm\), "
     r"not 0.55 \(band 0\)$", 550.0, PAR_550),
    ("static photosynthesis co2",
     lambda b, v: leaf_process(b, "execute_photosynthesis_process_static", STATIC.static_request(co2=v))["an"],
     4e-4, r"photosynthesis scalar input is outside its physical domain: co2 must be at least 1 "
           r"\(µmol mol-1, not a mole fraction\), not 0.0004$", 400.0, None),
    ("dynamic photosynthesis co2",
     lambda b, v: b.process(unit_square(b), "photosynthesis_process_dynamic", coupled.leaf_request(co2=v))["an"],
     4e-4, r"dynamic photosynthesis scalar is outside its domain: co2 must be at least 1 "
           r"\(µmol mol-1, not a mole fraction\), not 0.0004$", 400.0, None),
    ("physiology co2",
     lambda b, v: leaf_process(b, "solve_physiology", PHYSIOLOGY.physiology_request(co2=np.full(4, v)))["an"],
     4e-4, r"co2 must be at least 1 \(µmol mol-1, not a mole fraction\), not 0.0004 \(element 0\)$", 400.0, None),
    ("set_primitive_temperatures", lambda b, v: plate_image(b, temperatures=v), 27.0,
     rf"set_primitive_temperatures: temperatures must be 0 \(no temperature\) or at least 150 {CELSIUS}, "
     r"not 27 \(primitive 0\)$", KELVIN, BLACK_BODY),
    ("set_primitive_temperatures below 0", lambda b, v: plate_image(b, temperatures=v), -5.0,
     r"temperatures must be 0 \(no temperature\) or at least 150 K .*, not -5 \(primitive 0\)$", 0.0, 0.0),
    ("material uniform temperature", lambda b, v: plate_image(b, scalars=(0.0, 0.0, v)), 27.0,
     rf"material temperatures are outside their domain: scalar_params\[2\] \(uniform temperature\) must be 0 "
     rf"\(no temperature\) or at least 150 {CELSIUS}, not 27 \(material 0\)$", KELVIN, BLACK_BODY),
    ("material sunlit and shaded temperatures", lambda b, v: plate_image(b, scalars=(0.0, 0.0, 0.0, v, v)), 20.0,
     r"scalar_params\[3\] \(sunlit temperature\) must be 0 \(no temperature\) or at least 150 K .*, not 20 "
     r"\(material 0\)$", KELVIN, BLACK_BODY),
    ("set_primitive_emissivities", emissive_plate, 97.0,
     r"set_primitive_emissivities: emissivities must be within \[0, 1\] \(a fraction, not percent\), not 97 "
     r"\(primitive 0\)$", 0.5, 0.5 * BLACK_BODY),
    ("diffuse reflectance", lambda b, v: plate_image(b, scalars=(v, 0.0, KELVIN)), 20.0,
     r"add_material: scalar_params\[0\] \(band-averaged reflectance\) must be within \[0, 1\] "
     r"\(a fraction, not percent\), not 20$", 0.99, BLACK_BODY),
    ("spectral ground reflectance", lit_plane, 20.0,
     r"spectral parameters are outside their domain: material 0 reflectance \(emissivity in thermal mode\) of "
     r"band 0 \(spectral parameter 0\) must be within \[0, 1\] \(a fraction, not percent\), not 20$",
     0.99, 0.99 * SUN / math.pi),
    ("spectral ground reflectance under a lidar", lambda b, v: lidar_return(b, 5e-4, v), 20.0,
     r"material 0 reflectance .* must be within \[0, 1\] \(a fraction, not percent\), not 20$", 0.99,
     LAMBERTIAN_RETURN / RHO * 0.99),
    ("RPV rho0", lambda b, v: lit_plane(b, v, 1, RPV_FLAT), -0.2,
     r"spectral parameters are outside their domain: material 0 rho0 \(emissivity in thermal mode\) of band 0 "
     r"\(spectral parameter 0\) must be at least 0 \(a reflectance amplitude\), not -0.2$", 0.5, 0.5 * SUN / math.pi),
    ("turbid radiation wavelengths", crown_par_per_joule, 0.65,
     r"Turbid radiation band input is outside its domain: wavelengths must be at least 100 \(nm, not µm\), "
     r"not 0.65 \(band 0\)$", 650.0, PAR_550 / 100.0 * 650.0 / 550.0),
    ("lidar beam_half_angle_rad", lidar_return, 30.0,
     r"LiDAR beam is outside its domain: beam_half_angle_rad must be within \[-pi/2, pi/2\] "
     r"\(an angle in radians, not degrees\), not 30$", 5e-4, LAMBERTIAN_RETURN),
]


def assert_refused_and_right_computes(b, call, wrong, refusal, right, computes):
    """call(b, wrong) is refused with a message matching refusal; call(b, right) computes (computes, where given)."""
    with pytest.raises(ValueError, match=refusal):
        call(b, wrong)
    answer = np.asarray(call(b, right), np.float64)
    assert np.all(np.isfinite(answer))
    if computes is not None:
        np.testing.assert_allclose(answer, computes, rtol=1e-4)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("argument,call,wrong,refusal,right,computes", SLIPS, ids=[s[0] for s in SLIPS])
def test_a_value_in_a_wrong_unit_is_refused_and_the_right_one_computes(vora, hooks, backend, argument, call, wrong,
                                                                       refusal, right, computes):
    assert_refused_and_right_computes(backend_of(backend, vora, hooks), call, wrong, refusal, right, computes)


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_thin_leaf_in_percent_is_refused(vora, hooks, backend):
    s = backend_of(backend, vora, hooks).manager()
    for scalars, index in [([20.0, 0.1], 0), ([0.45, 30.0], 1), ([-0.1, 0.1], 0)]:
        with pytest.raises(ValueError, match=rf"^add_material: scalar_params\[{index}\] \(band-averaged "
                                             rf"(reflectance|transmittance)\) must be within \[0, 1\]"):
            s.add_material(13, 0, scalars)
    assert s.add_material(13, 0, [0.99, 0.01]) == 0


def planes_of_materials(b, values, offsets, order):
    """Planes stacked 0.01 m apart downwards, one per entry of order (a material of the given spectral offsets),
    under a nadir sun; the backward render of them."""
    s = b.manager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([*values, SUN]))
    for offset in offsets:
        s.add_material(0, offset)
    meshes = [s.add_mesh(SQUARE, UP, TRIANGLES, m) for m in range(len(offsets))]
    for k, m in enumerate(order):
        s.add_instance(meshes[m], 0.0, 0.0, -0.01 * k)
    s.set_emitter(0, np.float32([0, 0, 1]), len(values))
    s.set_sensor(0, 2, 2, 4.0, 4.0, CAMERA)
    s.build()
    return b.backward(s, 4, 4)[0]


# Materials 1 and 2 both wrong, met first by material 2 in a long run of instances: the refusal names material 2.
ORDER = [0] * 40 + [2, 0, 1, 2, 1] * 20
FIRST_USED = [
    ("fraction", BACKENDS, [0.2, 20.0, 30.0], [0, 1, 2], ValueError,
     r"^spectral parameters are outside their domain: material 2 reflectance \(emissivity in thermal mode\) of band 0 "
     r"\(spectral parameter 2\) must be within \[0, 1\] \(a fraction, not percent\), not 30$"),
    # Vulkan refuses a spectrum outside the buffer with a text that names no material.
    ("range", ["cpu", "optix"], [0.2], [0, 7, 9], IndexError,
     r"^material 2 spectral parameters lie outside the spectral array$"),
]


@pytest.mark.parametrize("backend, values, offsets, error, refusal",
                         [(b, *case[2:]) for case in FIRST_USED for b in case[1]],
                         ids=[f"{case[0]}-{b}" for case in FIRST_USED for b in case[1]])
def test_the_first_used_wrong_material_is_refused_among_many_instances(vora, hooks, backend, values, offsets, error,
                                                                       refusal):
    b = backend_of(backend, vora, hooks)
    with pytest.raises(error, match=refusal):
        planes_of_materials(b, values, offsets, ORDER)
    answer = np.asarray(planes_of_materials(b, values, [0, 0, 0], ORDER), np.float64)
    np.testing.assert_allclose(answer, 0.2 * SUN / math.pi, rtol=1e-4)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("bands,wavelengths", [(2, [THERMAL_NM]), (1, [9000.0, THERMAL_NM])])
def test_a_thermal_render_needs_one_wavelength_per_band(vora, hooks, backend, bands, wavelengths):
    b = backend_of(backend, vora, hooks)
    with pytest.raises(ValueError, match="one wavelength per band"):
        b.backward(thermal_plate(b, (0.0, 0.0, KELVIN), bands, wavelengths), 4, 4)
    image = b.backward(thermal_plate(b, (0.0, 0.0, KELVIN), 2, [9000.0, THERMAL_NM]), 4, 4)[0]
    np.testing.assert_allclose(np.reshape(image, (-1, 2)), [[planck(9000.0, KELVIN), BLACK_BODY]] * 4, rtol=1e-4)


def plates(b, bands=1, leaf=(0.1, 0.1, 0.05)):
    """A grey ground of 4 m (reflectance 0.2) and a thin leaf of 1.6 m (front and back reflectance, transmittance in
    every band) 1 m over it, 4 triangles, under a nadir sun of 1000 W m-2; a nadir orthographic camera over 4 m."""
    s = b.manager()
    s.set_populate_primitive_soa(True)
    s.set_num_bands(bands)
    s.upload_spectral_params(np.float32([0.2] * bands + [x for x in leaf for _ in range(bands)] + [SUN] * bands))
    s.add_material(0, 0)
    s.add_material(13, bands)
    s.add_instance(s.add_mesh(SQUARE, UP, TRIANGLES, 0), 0.0, 0.0, 0.0)
    s.add_instance(s.add_mesh(SQUARE * 0.4, UP, TRIANGLES, 1), 0.0, 0.0, 1.0)
    s.set_emitter(0, np.float32([0, 0, 1]), 4 * bands)
    s.set_sensor(0, 2, 2, 4.0, 4.0, CAMERA)
    s.build()
    return s


def leaf_image(b, transmittance):
    """Nadir radiance of a lone thin leaf (reflectance 0.5 on both faces) under a nadir sun of 1000 W m-2."""
    s = b.manager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([0.5, 0.5, transmittance, SUN]))
    s.add_material(13, 0)
    s.add_instance(s.add_mesh(SQUARE * 10, UP, TRIANGLES, 0), 0.0, 0.0, 0.0)
    s.set_emitter(0, np.float32([0, 0, 1]), 3)
    s.set_sensor(0, 2, 2, 4.0, 4.0, CAMERA)
    s.build()
    return b.backward(s, 4, 4)[0]


def grey_plane_image(b, camera=CAMERA, sun=(0.0, 0.0, 1.0)):
    """Nadir radiance of a plane of reflectance RHO under a sun of 1000 W m-2 given by the direction towards it."""
    s = b.manager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([RHO, SUN]))
    s.add_material(0, 0)
    s.add_instance(s.add_mesh(SQUARE * 10, UP, TRIANGLES, 0), 0.0, 0.0, 0.0)
    s.set_emitter(0, np.float32(sun), 1)
    s.set_sensor(0, 2, 2, 4.0, 4.0, np.float32(camera))
    s.build()
    return b.backward(s, 4, 4)[0]


def photons(b, flux=False, layer_heights=(0.0, 1.0, 2.0), num_bands=2):
    """Forward (grid) or flux (downwelling) of 4000 photons over the 2-band plates."""
    s, heights = plates(b, 2), np.float32(layer_heights)
    if b.name == "cpu":
        return (b.vora.simulate_flux_cpu(s, 2, 2, 4000, num_bands)["downwelling"] if flux else
                b.vora.simulate_forward_cpu(s, 2, 2, heights, 4000, num_bands)["grid"])
    if b.name == "vulkan":
        return (s.simulate_flux(2, 2, 4000, num_bands)["downwelling"] if flux else
                s.simulate_forward_radiation(2, 2, heights, 4000, num_bands)["grid"])
    return (b.simulator.simulate_flux(s, 2, 2, 4000, num_bands)["downwelling"] if flux else
            b.simulator.simulate_forward(s, 2, 2, heights, 4000, num_bands)["grid"])


def split_optics(b, reflectance, shape=(8,), given=("sw_reflectance", "sw_back_reflectance", "sw_transmittance")):
    """Multiband energy balance of the 2-band plates (4 triangles) with the given front reflectance, back
    reflectance 0.1 and transmittance 0.05, each an array of the given shape; the arrays not named in given are
    left out."""
    optics = {key: np.full(shape, value, np.float32) for key, value in
              [("sw_reflectance", reflectance), ("sw_back_reflectance", 0.1), ("sw_transmittance", 0.05)]
              if key in given}
    return b.multiband(plates(b, 2), 16, np.float32([SUN, SUN]), np.float32([0.0, 0.0]), (0.0, 0.0, 1.0),
                       optics)[0]


def plate_balance(b, sun=SUN, sky=50.0, lw=0.0, n=16, band=0):
    """One-band energy balance of the plates under a nadir sun: the top of each triangle."""
    return b.balance(plates(b), band, n, sun, sky, lw, (0.0, 0.0, 1.0), None)[0]


def plate_multiband(b, sun=SUN, sky=50.0, n=16):
    """Two-band energy balance of the 2-band plates; band 1 takes the sun and sky given."""
    return b.multiband(plates(b, 2), n, np.float32([SUN, sun]), np.float32([50.0, sky]), (0.0, 0.0, 1.0), {})[0]


def leaf_medium(b, size):
    s = b.manager()
    s.add_material(0, 0)
    s.set_optical_turbid_media([1.0], [0], [1], [size], [0])
    return s.optical_turbid_medium(0)["leaf_characteristic_length"]


def mesh_with_vertex(b, coordinate):
    vertices = SQUARE.copy()
    vertices[2, 1] = coordinate
    return b.manager().add_mesh(vertices, UP, TRIANGLES, 0)


PERCENT = r"must be within \[0, 1\] \(a fraction, not percent\), not 20"
LIGHT = "energy balance input is outside its domain"
PRESSURE = r"must be within \[10, 200\] \(kPa, not Pa, hPa or MPa\)"
LEAF_WIDTH = r"must be within \(0, 5\] \(m, not cm or mm\)"
BANDS = r"^num_bands \(1\) must equal the scene's band count \(2\)$"
LAYERS = r"^forward request: layer_heights must be finite and strictly increasing \(m, the bottom boundary first\)"
SCATTERED = r"must be at most 1 \(light reflected and transmitted\), not 1.1"
CAMERA_ROWS = "must hold the 4 x 4 camera-to-world matrix as 16 values in row-major order, not "

# (argument, call of a backend and a value, a slip of unit or layout, the refusal, the nearest value the model
# computes, what it computes)
SHAPE_AND_SCALE_SLIPS = [
    ("energy balance sw_albedos",
     lambda b, v: b.balance(plates(b), 0, 16, SUN, 0.0, 0.0, (0.0, 0.0, 1.0), np.full(4, v, np.float32)), 20.0,
     rf"^energy balance optics are outside their domain: sw_albedos {PERCENT} \(primitive 0\)$", 1.0, None),
    ("multiband energy balance sw_reflectance", split_optics, 20.0,
     rf"^energy balance optics are outside their domain: sw_reflectance {PERCENT} \(band 0, primitive 0\)$", 0.95,
     None),
    ("multiband energy balance reflectance + transmittance", split_optics, 0.99,
     r"^energy balance optics are outside their domain: sw_reflectance \+ sw_transmittance must be at most 1 "
     r"\(light reflected and transmitted\), not 1.04 \(band 0, primitive 0\)$", 0.95, None),
    ("thin leaf reflectance + transmittance", leaf_image, 0.6,
     rf"^spectral parameters are outside their domain: material 0 front reflectance \(emissivity in thermal mode\) "
     rf"\+ transmittance of band 0 {SCATTERED}$", 0.5, 0.5 * SUN / math.pi),
    ("thin leaf band-averaged reflectance + transmittance", lambda b, v: b.manager().add_material(13, 0, [0.5, v]),
     0.6, rf"^add_material: scalar_params\[0\] \+ scalar_params\[1\] \(band-averaged reflectance \+ "
          rf"transmittance\) {SCATTERED}$", 0.5, 0),
    ("physiology pressure in Pa",
     dynamic_physiology("pressure"), 101325.0,
     rf"^dynamic physiology input is outside its physical domain: pressure {PRESSURE}, not 101325 \(element 0\)$",
     200.0, None),
    ("physiology pressure in hPa", dynamic_physiology("pressure"), 1013.0, rf"pressure {PRESSURE}, not 1013 ",
     10.0, None),
    ("physiology pressure in MPa on a summit", dynamic_physiology("pressure"), 0.0337,
     rf"pressure {PRESSURE}, not 0.0337 ", 33.7, None),
    ("physiology leaf_width in cm",
     dynamic_physiology("leaf_width"), 8.0,
     rf"^dynamic physiology input is outside its physical domain: leaf_width {LEAF_WIDTH}, not 8 \(element 0\)$",
     5.0, None),
    ("physiology leaf_width of a giant leaf in mm", dynamic_physiology("leaf_width"), 1500.0,
     rf"leaf_width {LEAF_WIDTH}, not 1500 \(element 0\)$", 1.5, None),
    ("dynamic photosynthesis pressure",
     lambda b, v: b.process(unit_square(b), "photosynthesis_process_dynamic", coupled.leaf_request(pressure=v))["an"],
     101325.0, rf"^dynamic photosynthesis scalar is outside its domain: pressure {PRESSURE}, not 101325$", 10.0, None),
    ("dynamic photosynthesis leaf_width",
     lambda b, v: b.process(unit_square(b), "photosynthesis_process_dynamic",
                            coupled.leaf_request(leaf_width=[v, 0.03]))["an"],
     30.0, rf"^dynamic photosynthesis element is outside its domain: leaf_width {LEAF_WIDTH}, not 30 \(element 0\)$",
     3.0, None),
    ("turbid leaf size in cm", leaf_medium, 8.0,
     r"leaf_characteristic_lengths must be within \[0, 5\] \(m, not cm or mm\), not 8 \(medium 0\)$", 5.0, 5.0),
    ("turbid leaf size of a giant leaf", leaf_medium, 150.0, r"must be within \[0, 5\] .*, not 150 ", 1.5, 1.5),
    ("camera matrix in column-major order", lambda b, v: grey_plane_image(b, camera=v),
     CAMERA.reshape(4, 4).T.ravel(), r": an affine matrix's bottom row is 0, 0, 0, 1, not 0, 0, 5, 1 ", CAMERA,
     RHO * SUN / math.pi),
    ("camera matrix of 12 values", lambda b, v: grey_plane_image(b, camera=v), CAMERA[:12], CAMERA_ROWS + "12$",
     CAMERA, RHO * SUN / math.pi),
    ("sun direction of 4 values", lambda b, v: grey_plane_image(b, sun=v), (0.0, 0.0, 1.0, 0.0),
     r"^direction must hold three values \(x, y, z towards the sun\), not 4$", (0.0, 0.0, 1.0), RHO * SUN / math.pi),
    ("sphere centre of 4 values", lambda b, v: len(b.vora.make_sphere(1.0, v, 0)["vertices"]), (0.0, 0.0, 1.0, 0.0),
     r"^center must hold three values \(x, y, z in m\), not 4$", (0.0, 0.0, 1.0), 12),
    ("mesh vertex NaN", mesh_with_vertex, np.nan,
     r"^add_mesh: vertices must be finite coordinates \(m\), not nan \(mesh 0, vertex 2, y\)$", 2e7, 0),
    ("mesh vertex inf", mesh_with_vertex, np.inf, r"^add_mesh: vertices must be finite coordinates \(m\), not inf "
                                                  r"\(mesh 0, vertex 2, y\)$", -3e7, 0),
    ("mesh vertex -inf", mesh_with_vertex, -np.inf, r"finite coordinates \(m\), not -inf \(mesh 0, vertex 2, y\)$",
     -1e18, 0),
    # A ground 2e19 m wide rendered black on the CPU and OptiX.
    ("mesh vertex beyond the transforms' bound", mesh_with_vertex, 1e19,
     r"^add_mesh: vertex coordinates must be of magnitude at most 1e18 \(m\), as instance transform entries are, "
     r"not 1e\+19 \(mesh 0, vertex 2, y\)$", 1e18, 0),
    ("energy balance sky radiance NaN", lambda b, v: plate_balance(b, sky=v), np.nan,
     rf"^{LIGHT}: sky_diffuse_radiance must be finite and at least 0 \(W m-2 sr-1\), not nan$", 0.0, None),
    ("energy balance sky radiance inf", lambda b, v: plate_balance(b, sky=v), np.inf,
     r"sky_diffuse_radiance must be finite and at least 0 \(W m-2 sr-1\), not inf$", 0.0, None),
    ("energy balance sky radiance 1e308", lambda b, v: plate_balance(b, sky=v), 1e308,
     r"sky_diffuse_radiance must be finite and at least 0 \(W m-2 sr-1\), not inf$", 0.0, None),
    ("energy balance sky radiance negative", lambda b, v: plate_balance(b, sky=v), -800.0,
     r"sky_diffuse_radiance must be finite and at least 0 \(W m-2 sr-1\), not -800$", 0.0, None),
    ("energy balance sun irradiance NaN", lambda b, v: plate_balance(b, sun=v), np.nan,
     rf"^{LIGHT}: sun_irradiance must be finite and at least 0 \(W m-2\), not nan$", 0.0, None),
    ("energy balance sun irradiance negative", lambda b, v: plate_balance(b, sun=v), -800.0,
     r"sun_irradiance must be finite and at least 0 \(W m-2\), not -800$", 0.0, None),
    ("energy balance sky_lw_radiance negative", lambda b, v: plate_balance(b, lw=v, band=1), -100.0,
     rf"^{LIGHT}: sky_lw_radiance must be finite and at least 0 \(W m-2 sr-1\), not -100$", 0.0, None),
    ("energy balance n_samples 0", lambda b, v: plate_balance(b, n=v), 0,
     rf"^{LIGHT}: n_samples must be at least 1, not 0$", 1, None),
    ("energy balance n_samples -1", lambda b, v: plate_balance(b, n=v), -1,
     rf"^{LIGHT}: n_samples must be at least 1, not -1$", 1, None),
    ("multiband energy balance sky radiance inf", lambda b, v: plate_multiband(b, sky=v), np.inf,
     rf"^{LIGHT}: sky_diffuse_radiance must be finite and at least 0 \(W m-2 sr-1\), not inf \(band 1\)$", 0.0,
     None),
    ("multiband energy balance sun irradiance NaN", lambda b, v: plate_multiband(b, sun=v), np.nan,
     rf"^{LIGHT}: sun_irradiance must be finite and at least 0 \(W m-2\), not nan \(band 1\)$", 0.0, None),
    ("multiband energy balance n_samples 0", lambda b, v: plate_multiband(b, n=v), 0,
     rf"^{LIGHT}: n_samples must be at least 1, not 0$", 1, None),
    ("forward num_bands", lambda b, v: photons(b, num_bands=v), 1, BANDS, 2, None),
    ("flux num_bands", lambda b, v: photons(b, flux=True, num_bands=v), 1, BANDS, 2, None),
    ("forward layer_heights equal", lambda b, v: photons(b, layer_heights=v), (1.0, 1.0, 1.0), LAYERS,
     (0.0, 1.0, 2.0), None),
    ("forward layer_heights descending", lambda b, v: photons(b, layer_heights=v), (3.0, 2.0, 1.0), LAYERS,
     (1.0, 2.0, 3.0), None),
    ("forward layer_heights NaN", lambda b, v: photons(b, layer_heights=v), (0.0, np.nan, 2.0), LAYERS,
     (0.0, 1e-3, 2.0), None),
]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("argument,call,wrong,refusal,right,computes", SHAPE_AND_SCALE_SLIPS,
                         ids=[s[0] for s in SHAPE_AND_SCALE_SLIPS])
def test_a_slip_of_unit_or_layout_is_refused_and_the_nearest_value_computes(vora, hooks, backend, argument, call,
                                                                            wrong, refusal, right, computes):
    assert_refused_and_right_computes(backend_of(backend, vora, hooks), call, wrong, refusal, right, computes)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("lo, hi, middle", [(-1e7, 1e7, 0.0), (0.0, 2e7, 1.5e7), (1e7, 3e7, 2e7), (-4e7, -2e7, -3e7)],
                         ids=["centred", "offset", "beyond 1e7", "far"])
def test_a_ground_plane_2e7_m_wide_renders_its_closed_form(vora, hooks, backend, lo, hi, middle):
    """A grey ground (reflectance 0.2) 2e7 m wide under a zenith sun of 1000 W m-2 reads E rho / pi = 63.6620
    wherever it lies."""
    b = backend_of(backend, vora, hooks)
    s = b.manager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([0.2, SUN]))
    s.add_material(0, 0)
    ground = np.float32([[lo, lo, 0], [hi, lo, 0], [hi, hi, 0], [lo, hi, 0]])
    s.add_instance(s.add_mesh(ground, UP, TRIANGLES, 0), 0.0, 0.0, 0.0)
    s.set_emitter(0, np.float32([0, 0, 1]), 1)
    camera = CAMERA.copy()
    camera[[3, 7]] = middle
    s.set_sensor(0, 2, 2, 4.0, 4.0, camera)
    s.build()
    np.testing.assert_allclose(b.backward(s, 4, 4)[0], 0.2 * SUN / math.pi, rtol=1e-6)


@pytest.mark.parametrize("backend", BACKENDS)
def test_multiband_optics_laid_out_triangles_by_bands_are_refused(vora, hooks, backend):
    b = backend_of(backend, vora, hooks)
    with pytest.raises(ValueError, match=r"^sw_reflectance has the shape \[n_primitives, n_bands\] \(4, 2\); it "
                                         r"must be \[n_bands, n_primitives\] \(2, 4\)$"):
        split_optics(b, 0.2, (4, 2))
    flattened = np.asarray(split_optics(b, 0.2, (8,)), np.float64)
    assert np.all(np.isfinite(flattened)) and np.all(flattened > 0)
    assert np.all(np.isfinite(split_optics(b, 0.2, (2, 4))))


@pytest.mark.parametrize("given", [("sw_reflectance",), ("sw_transmittance",), ("sw_reflectance", "sw_transmittance")])
@pytest.mark.parametrize("backend", BACKENDS)
def test_split_optics_given_in_part_are_refused(vora, hooks, backend, given):
    """Split optics are read as a whole: one or two of the three arrays are refused, not left unread (the CPU
    answered as with no optics), naming the three arrays on every backend (Vulkan named none)."""
    b = backend_of(backend, vora, hooks)
    with pytest.raises(RuntimeError, match="^split Mesh optics require sw_reflectance, sw_back_reflectance, and "
                                           "sw_transmittance$"):
        split_optics(b, 0.2, given=given)


def desert_soil(b, sun):
    """A desert soil (albedo 0.1, emissivity 0.97, sensible conductance 5 W m-2 K-1, no latent heat) in air of 313 K
    under a sky of 350 W m-2 and a zenith sun: its temperatures, the open part of its balances and their flags."""
    request = coupled.energy_request(precomputed=False, sw_direct=sun, air_temperature=313.0,
                                     sky_lw_radiance=350.0 / math.pi)
    request.update({"material_" + key: np.float64(values) for key, values in dict(
        emissivity=[0.97, 0.97], sidedness=[1.0, 1.0], sensible_derivative=[5.0, 5.0],
        latent_coefficient=[0.0, 0.0], ground_heat=[0.0, 0.0], sw_albedo=[0.1, 0.1]).items()})
    out = b.process(unit_square(b), "energy_balance_process", request)
    residual = np.asarray(out["net_radiation"], np.float64) - out["sensible_heat"] - out["latent_heat"]
    assert out["converged"] == np.all(out["element_converged"])
    return out["temperature"], residual, out["element_converged"]


def sunlit_leaves(b, shortwave):
    """Dynamic physiology of four leaves 5 cm wide in still air (wind 0.01 m s-1) of 296 K taking the given
    shortwave and 650 W m-2 of longwave: their temperatures, the open part of their balances and their flags."""
    out = leaf_process(b, "solve_physiology", PHYSIOLOGY.physiology_request(
        dynamic=True, absorbed_shortwave=np.full(4, shortwave), wind=np.full(4, 0.01)))
    residual = np.asarray(out["net_radiation"], np.float64) - out["sensible_heat"] - out["latent_heat"]
    return out["temperature"], residual, out["converged"]


# (solve, a light whose balance closes only above the 350 K clamp, a light whose balance closes below it)
CLAMPED = {
    "energy-balance process": (desert_soil, 1000.0, 500.0),
    "dynamic physiology": (sunlit_leaves, 2500.0, 350.0),
}


@pytest.mark.parametrize("solve", sorted(CLAMPED))
@pytest.mark.parametrize("backend", BACKENDS)
def test_an_element_held_at_the_temperature_clamp_is_not_converged(vora, hooks, backend, solve):
    """Under the strong light the balance stays open at the clamp and no element reports convergence; under the
    mild one it closes below the clamp and every element converges."""
    b = backend_of(backend, vora, hooks)
    call, hot, mild = CLAMPED[solve]
    temperature, open_by, converged = call(b, hot)
    np.testing.assert_array_equal(temperature, 350.0)
    assert np.all(open_by > 100.0) and not np.any(converged)
    temperature, closed_by, converged = call(b, mild)
    assert np.all(np.asarray(temperature) < 350.0)
    assert np.all(np.abs(closed_by) < 0.1) and np.all(converged)


@pytest.mark.parametrize("direct", [60000.0, 500.0])
@pytest.mark.parametrize("backend", BACKENDS)
def test_turbid_leaves_held_at_the_temperature_clamp_are_not_converged(vora, hooks, backend, direct):
    """Turbid energy balance of the unit-cube crown without sensible or latent heat: under a 60 kW m-2 sun its sunlit
    leaves would balance far above 350 K, so the clamp holds them there and their samples are not converged (they
    reported converged); under 500 W m-2 every sample balances within the bounds and converges."""
    b = backend_of(backend, vora, hooks)
    s, domain, token, ids = crown_radiation(b, 550.0, (0.6, 0.0, 0.8), direct)
    owner = dict(transport_medium_id=0, transport_instance_id=0, active=1, emissivity=0.97, sidedness=2.0,
                 leaf_width=0.05, stomata_sides=2.0, sensible_derivative=0.0, latent_coefficient=0.0, ground_heat=0.0)
    out = b.turbid(s, "energy_balance", domain, dict(
        contract_revision=1, workflow_revision=1, source_token=token, air_temperature=295.0, vapor_pressure=1500.0,
        pressure=101.325, wind=1.0, sky_lw_radiance=100.0, rays_per_sample=16, max_depth=4, max_iterations=100,
        convergence_tolerance=0.01, damping=1.0, newton_max_iterations=30, newton_tolerance=0.001, owners=[owner]))
    t = b.samples(s, out["state_token"], ["temperature"], ids)["temperature"]
    held = (np.asarray(t["sunlit"]) == 350.0) | (np.asarray(t["shaded"]) == 350.0)
    group = out["groups"][0]
    assert held.any() if direct > 1000.0 else not held.any()
    assert group["converged"] == group["support"] - np.count_nonzero(held)


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_sun_below_the_horizon_sends_no_direct_light_to_turbid_leaves(vora, hooks, backend):
    """The sun direction points towards the sun; (0, 0, -1), the rays' direction, is a sun below the horizon, which
    lights nothing directly, as in the forward and flux renders: the crown takes the sky alone."""
    b = backend_of(backend, vora, hooks)
    fields = ["absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct"]
    below = crown_samples(b, fields, sun=(0.0, 0.0, -1.0), direct=500.0)
    unlit = crown_samples(b, fields, sun=(0.0, 0.0, -1.0), direct=0.0)
    above = crown_samples(b, fields, sun=(0.0, 0.0, 1.0), direct=500.0)
    for field in fields:
        for branch in ("sunlit", "shaded"):
            np.testing.assert_array_equal(below[field][branch], unlit[field][branch])
    lit = np.asarray(above["absorbed_sw_top"]["sunlit"], np.float64) - unlit["absorbed_sw_top"]["sunlit"]
    assert np.mean(lit) > 0.25 * 500.0 * 0.85  # sunlit leaves of absorptance 0.85, a quarter of the sun on average


@pytest.mark.parametrize("backend", BACKENDS)
def test_total_triangles_counts_each_mesh_once_before_and_after_the_build(vora, hooks, backend):
    s = backend_of(backend, vora, hooks).manager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([0.5]))
    s.add_material(0, 0)
    square = s.add_mesh(SQUARE, UP, TRIANGLES, 0)
    s.add_mesh(SQUARE[:3], UP[:3], TRIANGLES[:1], 0)
    assert s.total_triangles() == 3
    for x in (0.0, 5.0):
        s.add_instance(square, x, 0.0, 0.0)
    assert s.total_triangles() == 3
    s.build()
    assert s.total_triangles() == 3 and s.n_primitives() == 4


def test_samples_near_two_to_the_31_per_pixel_do_not_wrap(vora):
    """2^31 - 1 samples per pixel over a sensor without pixels: the render's blocks of samples are counted in
    64 bits (they wrapped in 32 and asked for a block table of about 2^64 entries)."""
    s = vora.EmbreeSceneManager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([0.5]))
    s.add_material(0, 0)
    s.add_instance(s.add_mesh(SQUARE, UP, TRIANGLES, 0), 0.0, 0.0, 0.0)
    s.set_sensor(0, 0, 0, 4.0, 4.0, CAMERA)
    s.build()
    for spp in (2**31 - 31, 2**31 - 1):
        assert vora.simulate_cpu(s, spp, 4)["payload"].shape == (0, 0, 1)
