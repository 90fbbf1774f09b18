"""The tour that compiles the suite's pipelines before the workers start keeps working: a stop that the API has
left behind would fail quietly and leave its compilation to the workers and their time limits."""
import vulkan_pipeline_tour


def test_every_stop_of_the_pipeline_tour_runs(vulkan_context):
    outcomes = vulkan_pipeline_tour.warm(workers=2)
    assert set(outcomes) == set(vulkan_pipeline_tour.STOPS)
    assert {name: error for name, (_, error) in outcomes.items() if error} == {}
