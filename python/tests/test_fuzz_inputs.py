"""The input fuzzer (fuzz_inputs.py) for a few hundred cases from fixed
seeds: every call is refused cleanly or gives the programs' lines."""

import pytest

import fuzz_inputs


@pytest.mark.parametrize("seed", [1, 2])
def test_random_inputs_are_refused_cleanly_or_give_the_programs_lines(programs, seed):
    outcomes = fuzz_inputs.fuzz(programs, seed, cases=200)
    # Both ends are reached: the cases are not all refused, nor all taken.
    assert outcomes["refused"] > 20 and outcomes["lines"] > 20
