"""Plain NumPy reference implementations of the native kernels.

Each module mirrors one kernel and is written to be checked by eye rather than
to be fast. The tests compare the native module against these, bit for bit
where the order of accumulation is fixed; the benchmarks time them as the
baseline; the example trainer can run on them instead of the native module.
"""
