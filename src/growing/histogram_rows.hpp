#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "frame/kernel.hpp"

namespace vardelmoss::growing {

inline constexpr const char kBuildHistogramsRowsDoc[] =
    "build_histograms_rows(codes, rows, starts, ends, grad, hess, n_bins_max)\n"
    "--\n\n"
    "build_histograms_many on the row-major codes: codes[r, f] (uint8,\n"
    "C-contiguous) is the code of row r in feature f, the transpose of\n"
    "binned. Node i's rows are rows[starts[i]:ends[i]]: ranges of one array\n"
    "in any order, overlapping or not, so that the grower names some nodes of\n"
    "a level without gathering their rows. Item i of the list is bitwise\n"
    "build_histograms(codes.T, rows_i, grad, hess, n_bins_max), whatever the\n"
    "number of threads: every histogram is accumulated in its rows' order.\n"
    "\n"
    "Every feature of a row is added in one pass, so a row costs one stretch\n"
    "of codes where binned costs a cache line per feature: the layout for the\n"
    "nodes deeper in a tree, whose rows lie scattered over the matrix.\n"
    "\n"
    "hess None means every hessian is 1 (squared error without weights): the\n"
    "histograms are those of a hess of ones, built without reading one.\n"
    "\n"
    "The arguments and ranges are tested before any node is built (ends as\n"
    "long as starts, then each node's range inside rows, in node order), and\n"
    "a failure inside a node is reported for the\n"
    "lowest failing node i, prefixed with \"node i: \": the first failure of\n"
    "a scan of the node feature by feature, each over the node's rows, that\n"
    "tests a row against the codes' rows, then against grad, then its code\n"
    "against n_bins_max, then the row against hess (when given).";

std::vector<Array<double, 3>> build_histograms_rows(Mat<std::uint8_t> codes,
                                                   Vec<std::int64_t> rows,
                                                   Vec<std::int64_t> starts,
                                                   Vec<std::int64_t> ends, Vec<double> grad,
                                                   std::optional<Vec<double>> hess,
                                                   std::uint64_t n_bins_max);

}  // namespace vardelmoss::growing
