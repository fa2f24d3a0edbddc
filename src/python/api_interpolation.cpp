// Python adapters of the gridding of scattered points. The three functions
// share one front end: two arrays become a point list, and the grid is
// grid_rows x grid_cols cells of `cellsize` whose top-left corner lies at
// (0, grid_rows x cellsize).
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "algorithms/interpolation/idw.hpp"
#include "algorithms/interpolation/natural_neighbor.hpp"
#include "algorithms/interpolation/nearest_neighbor.hpp"
#include "python/adapters.hpp"
#include "python/api.hpp"

namespace velmora::python::api {

namespace {

using interpolation::SamplePoint;

constexpr const char* kIdwParams[] = {"points_xy", "values", "grid_rows", "grid_cols", "cellsize", "power"};
constexpr const char* kGridParams[] = {"points_xy", "values", "grid_rows", "grid_cols", "cellsize"};

struct Gridding {
    std::vector<SamplePoint> points;
    std::size_t rows = 0;
    std::size_t cols = 0;
    core::GeoTransform transform;
    bool empty = false;  // rows x cols = 0: the answer is an empty array
};

// The shared front end, after the arguments are converted: the shape and
// contiguity checks in their fixed order, then the grid's size, checked
// before anything is allocated. Null with ValueError set on failure.
std::optional<Gridding> front_end(PyObject* xy_array, PyObject* values_array, std::uint64_t grid_rows,
                                  std::uint64_t grid_cols, double cellsize) {
    const ArrayView xy = array_view(xy_array), values = array_view(values_array);
    if (xy.cols != 2) {
        raise_value_error("points_xy must have shape (N, 2)");
        return std::nullopt;
    }
    const std::size_t n = xy.rows;
    if (values.rows != n || values.cols != 1) {
        raise_value_error("values must have shape (N, 1)");
        return std::nullopt;
    }
    if (!xy.c_contiguous && !xy.f_contiguous) {
        raise_value_error("points_xy must be contiguous");
        return std::nullopt;
    }
    if (!values.c_contiguous && !values.f_contiguous) {
        raise_value_error("values must be contiguous");
        return std::nullopt;
    }
    Gridding g;
    g.rows = grid_rows, g.cols = grid_cols;
    g.transform = {0.0, static_cast<double>(grid_rows) * cellsize, cellsize, -cellsize, 0.0, 0.0};
    const auto cells = interpolation::grid_cells(g.rows, g.cols);
    if (!cells) {
        raise_error(cells.error());
        return std::nullopt;
    }
    if (*cells == 0) {
        g.empty = true;
        return g;
    }
    g.points.resize(n);
    for (std::size_t k = 0; k < n; ++k) g.points[k] = {xy.at(k, 0), xy.at(k, 1), values.at(k, 0)};
    return g;
}

// A zero-cell grid, returned at once whatever the points.
PendingCall empty_result(const Gridding& g) {
    return compute([rows = g.rows, cols = g.cols, t = g.transform] {
        return interpolation::empty_grid(rows, cols, t);
    });
}

PendingCall idw_adapter(ArgReader& in) {
    PyObject* xy = in.array_f64();
    PyObject* values = in.array_f64();
    const std::uint64_t grid_rows = in.u64(100);
    const std::uint64_t grid_cols = in.u64(100);
    const double cellsize = in.f64(1.0);
    const double power = in.f64(2.0);
    if (!in.ok()) return nullptr;
    auto g = front_end(xy, values, grid_rows, grid_cols, cellsize);
    if (!g) return nullptr;
    if (g->empty) return empty_result(*g);
    interpolation::IdwParams params;
    params.power = power;
    params.exact_tolerance = 1e-10;
    params.rows = g->rows, params.cols = g->cols, params.transform = g->transform;
    return compute([points = std::move(g->points), params] { return interpolation::idw(points, params); });
}

// (points_xy, values, grid_rows=100, grid_cols=100, cellsize=1.0) through
// the front end to Algorithm(points, MakeParams(gridding)).
template <auto Algorithm, auto MakeParams>
PendingCall grid_adapter(ArgReader& in) {
    PyObject* xy = in.array_f64();
    PyObject* values = in.array_f64();
    const std::uint64_t grid_rows = in.u64(100);
    const std::uint64_t grid_cols = in.u64(100);
    const double cellsize = in.f64(1.0);
    if (!in.ok()) return nullptr;
    auto g = front_end(xy, values, grid_rows, grid_cols, cellsize);
    if (!g) return nullptr;
    if (g->empty) return empty_result(*g);
    const auto params = MakeParams(*g);
    return compute([points = std::move(g->points), params] { return Algorithm(points, params); });
}

interpolation::NearestParams nearest_params(const Gridding& g) {
    return {std::nullopt, g.rows, g.cols, g.transform};
}

interpolation::NaturalNeighborParams natural_params(const Gridding& g) {
    return {g.transform, g.rows, g.cols, 20, 11};
}

}  // namespace

const FunctionDescriptor idw_interpolation{
    "idw_interpolation", kIdwParams, 2,
    "idw_interpolation(points_xy, values, grid_rows=100, grid_cols=100, cellsize=1.0, power=2.0)\n--\n\n"
    "IDW interpolation from scattered points to a raster grid.\n"
    "Points given as (N,2) array of (x,y) coords, values as (N,) array.",
    idw_adapter};

const FunctionDescriptor nearest_neighbor_interpolation{
    "nearest_neighbor_interpolation", kGridParams, 2,
    "nearest_neighbor_interpolation(points_xy, values, grid_rows=100, grid_cols=100, cellsize=1.0)\n--\n\n"
    "Nearest-neighbor interpolation from scattered points to a raster grid.",
    grid_adapter<interpolation::nearest_neighbor, nearest_params>};

const FunctionDescriptor natural_neighbor_interpolation{
    "natural_neighbor_interpolation", kGridParams, 2,
    "natural_neighbor_interpolation(points_xy, values, grid_rows=100, grid_cols=100, cellsize=1.0)\n--\n\n"
    "Natural neighbor (Sibson) interpolation from scattered points to a raster grid.",
    grid_adapter<interpolation::natural_neighbor, natural_params>};

}  // namespace velmora::python::api
