// When an iteration has settled, the rule of step_settled in
// src/process/leaf_physiology_model.h: the step is below the tolerance or
// within the float32 resolution of the new iterate, or it has stopped shrinking
// within the resolution of the cycles rounding alone keeps an iteration in.
#ifndef STEP_SETTLED_GLSL
#define STEP_SETTLED_GLSL

// 2^-22: two to four float32 spacings of a value, relative to its magnitude.
const float iterate_resolution = 2.384185791015625e-7;
// 2^-15: the largest cycle that rounding alone keeps an iteration in.
const float rounding_cycle_resolution = 3.0517578125e-5;
// The step before an iteration's first.
const float no_step = 3.4e38;

bool step_settled(float next, float previous, float last_step, float tolerance) {
    float step = abs(next - previous);
    float size = abs(next);
    return step < tolerance || step <= size * iterate_resolution ||
           (step >= last_step && step <= size * rounding_cycle_resolution);
}

#endif
