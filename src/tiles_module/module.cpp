// _velmora_tiles: the private module through which the companion package
// runs the tile-by-tile hydrology (flat filling and D8 accumulation) on
// chunked arrays. Every stage takes and gives NumPy arrays and tuples only,
// so that a distributed scheduler can ship them between processes. Not a
// public interface: the `velmora` module keeps its own functions.
//
// A tile is given as (row0, col0, rows, cols, grid_rows, grid_cols).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Set before NumPy's header, this hides the C API's deprecated names, so that only the API NumPy
// 1.7 and later keep stays in reach.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "algorithms/hydrology/fill.hpp"
#include "algorithms/hydrology/priority_flood.hpp"
#include "algorithms/hydrology/tiled_accumulation.hpp"
#include "algorithms/hydrology/tiled_fill.hpp"
#include "python/unlocked.hpp"
#include "python/wrap_buffer.hpp"

namespace tiled = velmora::hydrology::tiled;
namespace core = velmora::core;
using velmora::python::run_without_lock;
using velmora::python::wrap_buffer;

namespace {

// --- NumPy in and out -------------------------------------------------------------

// A C-contiguous copy-free view of `obj` as `ndim` dimensions of `typenum`,
// or null with TypeError set. The caller owns the returned reference.
PyArrayObject* as_array(PyObject* obj, int typenum, int ndim, const char* what) {
    // Minimum and maximum dimension counts are both `ndim`, so an array of any other rank fails.
    // The flags guarantee a data pointer that `cells` can read as a flat, aligned, row-major run
    // of `typenum` elements.
    auto* array = reinterpret_cast<PyArrayObject*>(
        PyArray_FROMANY(obj, typenum, ndim, ndim, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
    // NumPy's own message is replaced, so every conversion failure reaches Python as a TypeError
    // naming `what`.
    if (!array) PyErr_Format(PyExc_TypeError, "%s: expected a %d-dimensional array", what, ndim);
    return array;
}

template <class T>
std::span<const T> cells(PyArrayObject* a) {
    // This needs an array from `as_array` whose typenum matches T: the span trusts contiguity,
    // alignment and element type. A zero-size array gives an empty span.
    return {static_cast<const T*>(PyArray_DATA(a)), static_cast<std::size_t>(PyArray_SIZE(a))};
}

template <class T>
PyObject* to_array(std::span<const T> values, int typenum, npy_intp rows = -1, npy_intp cols = -1) {
    // A negative `rows` asks for a 1-D array of values.size() elements. Otherwise the shape is
    // rows x cols, and rows x cols must equal values.size(), because the copy below moves exactly
    // size_bytes(). For example, 12 values with the defaults give shape (12,).
    npy_intp dims[2] = {rows < 0 ? static_cast<npy_intp>(values.size()) : rows, cols};
    PyObject* out = PyArray_SimpleNew(rows < 0 ? 1 : 2, dims, typenum);
    // The copy is skipped for empty input and for a failed allocation; a null result carries
    // NumPy's error.
    if (out && !values.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out)), values.data(), values.size_bytes());
    return out;
}

// Owns the references of the arrays a call reads.
struct Held {
    // Each entry is a new reference from `as_array`. The spans that `cells` makes over them stay
    // valid only while this Held lives.
    std::vector<PyArrayObject*> arrays;
    ~Held() {
        // Every reference is dropped together when the call returns, on success and error paths
        // alike.
        for (PyArrayObject* a : arrays) Py_XDECREF(a);
    }
    // A null passes through unrecorded, so a caller can convert, keep and test in one expression.
    PyArrayObject* keep(PyArrayObject* a) {
        if (a) arrays.push_back(a);
        return a;
    }
};

// The "K" format takes unsigned long long without a range check, and PyArg_ParseTuple wants a real
// tuple: a list fails with TypeError.
std::optional<tiled::Tile> tile_of(PyObject* obj) {
    unsigned long long v[6];
    if (!PyArg_ParseTuple(obj, "KKKKKK", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5])) return std::nullopt;
    const tiled::Tile t{v[0], v[1], v[2], v[3], v[4], v[5]};
    // The tile must be non-empty and must start inside the grid. Its extent is compared as rows >
    // grid_rows - row0, which cannot overflow the way row0 + rows could. Grid sides and the border
    // length must fit 32 bits. For example, (90, 0, 20, 100, 100, 100) fails because 20 > 100 -
    // 90.
    if (t.rows == 0 || t.cols == 0 || t.row0 >= t.grid_rows || t.col0 >= t.grid_cols ||
        t.rows > t.grid_rows - t.row0 || t.cols > t.grid_cols - t.col0 ||
        t.grid_rows > std::numeric_limits<std::uint32_t>::max() || t.grid_cols > std::numeric_limits<std::uint32_t>::max() ||
        t.border_size() >= std::numeric_limits<std::uint32_t>::max()) {
        PyErr_SetString(PyExc_ValueError, "tile outside its grid");
        return std::nullopt;
    }
    return t;
}

// This is the inverse of `tile_of`: each field is widened to unsigned long long to match "K".
PyObject* tile_tuple(const tiled::Tile& t) {
    return Py_BuildValue("(KKKKKK)", static_cast<unsigned long long>(t.row0), static_cast<unsigned long long>(t.col0),
                         static_cast<unsigned long long>(t.rows), static_cast<unsigned long long>(t.cols),
                         static_cast<unsigned long long>(t.grid_rows), static_cast<unsigned long long>(t.grid_cols));
}

// It returns false so that readers can end with `return fail(...)` once the ValueError is set.
bool fail(const char* message) {
    PyErr_SetString(PyExc_ValueError, message);
    return false;
}

// Runs `work` without the interpreter lock, stoppable by Ctrl-C on the main
// thread (false with the handler's exception set); C++ failures become
// Python ones.
template <class Work>
bool run_unlocked(Work&& work) {
    // Only a static message is kept, not the exception's own text, because Python must not be
    // touched until the lock is back.
    const char* failure = nullptr;
    bool memory = false;
    // The work's C++ exceptions are caught inside the unlocked lambda, and these flags carry the
    // outcome out; this Python layer raises the matching exception once the lock is held again.
    const bool finished = run_without_lock([&] {
        try {
            work();
        } catch (const std::bad_alloc&) {
            memory = true;
        } catch (const std::exception&) {
            // Every other std::exception from the tiled algorithms is reported with this single
            // message.
            failure = "inconsistent tile summaries";
        }
    });
    // When a signal handler raised, any memory or failure flag set meanwhile is dropped, and the
    // handler's exception stays the one set.
    if (!finished) return false;
    if (memory) PyErr_NoMemory();
    if (failure) PyErr_SetString(PyExc_ValueError, failure);
    // At most one flag is ever set, since a single try catches once; true means the work finished
    // normally.
    return !memory && !failure;
}

// --- flat filling ------------------------------------------------------------------

// A stage-1 summary: (tile, level, label, kind, seed, region, region_on_ring,
// spill_a, spill_b, spill_level); the tile's grids are handed over.
PyObject* fill_summary(tiled::TileFill&& f) {
    // The seed kinds are stored as uint8 values, and `read_fill_summary` accepts only 0 to 2 when
    // reading them back.
    std::vector<std::uint8_t> kind(f.kind.size());
    for (std::size_t i = 0; i < kind.size(); ++i) kind[i] = static_cast<std::uint8_t>(f.kind[i]);
    // Seed positions are widened to uint64 for their NumPy array.
    std::vector<std::uint64_t> seed(f.seed.begin(), f.seed.end());
    std::vector<std::uint32_t> a, b;
    std::vector<double> level;
    // Spills are split into three parallel arrays: first label, second label, and level.
    for (const tiled::Spill& s : f.spills) a.push_back(s.a), b.push_back(s.b), level.push_back(s.level);
    const auto rows = static_cast<npy_intp>(f.tile.rows), cols = static_cast<npy_intp>(f.tile.cols);
    // "N" steals each new reference. The order of the ten items must match the parse order and the
    // `types` table of `read_fill_summary`. `level` and `label` are moved into arrays without a
    // copy, which leaves `f`'s grids empty.
    return Py_BuildValue("(NNNNNNNNNN)", tile_tuple(f.tile),
                         wrap_buffer(std::move(f.level), rows, cols, NPY_FLOAT64),
                         wrap_buffer(std::move(f.label), rows, cols, NPY_UINT32),
                         to_array<std::uint8_t>(kind, NPY_UINT8), to_array<std::uint64_t>(seed, NPY_UINT64),
                         to_array<std::uint32_t>(f.region, NPY_UINT32),
                         to_array<std::uint8_t>(f.region_on_ring, NPY_UINT8), to_array<std::uint32_t>(a, NPY_UINT32),
                         to_array<std::uint32_t>(b, NPY_UINT32), to_array<double>(level, NPY_FLOAT64));
}

// What stage 2 reads of a tile: (tile, border_level, border_label, kind,
// region, region_on_ring, spill_a, spill_b, spill_level), the border cells in
// row-major order.
PyObject* fill_border_summary(const tiled::FillSummary& f) {
    // Unlike `fill_summary`, this takes a const summary, so every array here is a copy. The item
    // order matches the `types` table of `read_fill_border_summary`.
    std::vector<std::uint8_t> kind(f.kind.size());
    for (std::size_t i = 0; i < kind.size(); ++i) kind[i] = static_cast<std::uint8_t>(f.kind[i]);
    std::vector<std::uint32_t> a, b;
    std::vector<double> level;
    for (const tiled::Spill& s : f.spills) a.push_back(s.a), b.push_back(s.b), level.push_back(s.level);
    return Py_BuildValue("(NNNNNNNNN)", tile_tuple(f.tile), to_array<double>(f.border_level, NPY_FLOAT64),
                         to_array<std::uint32_t>(f.border_label, NPY_UINT32), to_array<std::uint8_t>(kind, NPY_UINT8),
                         to_array<std::uint32_t>(f.region, NPY_UINT32),
                         to_array<std::uint8_t>(f.region_on_ring, NPY_UINT8), to_array<std::uint32_t>(a, NPY_UINT32),
                         to_array<std::uint32_t>(b, NPY_UINT32), to_array<double>(level, NPY_FLOAT64));
}

bool read_fill_border_summary(PyObject* obj, tiled::FillSummary& f, Held& held) {
    // The tuple holds the tile followed by the eight arrays, in the order `fill_border_summary`
    // writes them.
    PyObject *tile, *arrays[8];
    if (!PyArg_ParseTuple(obj, "OOOOOOOOO", &tile, &arrays[0], &arrays[1], &arrays[2], &arrays[3], &arrays[4],
                          &arrays[5], &arrays[6], &arrays[7]))
        return false;
    const auto t = tile_of(tile);
    if (!t) return false;
    f.tile = *t;
    const int types[8] = {NPY_FLOAT64, NPY_UINT32, NPY_UINT8, NPY_UINT32, NPY_UINT8, NPY_UINT32, NPY_UINT32, NPY_FLOAT64};
    PyArrayObject* a[8];
    for (int k = 0; k < 8; ++k)
        if (!(a[k] = held.keep(as_array(arrays[k], types[k], 1, "border summary")))) return false;
    const auto level = cells<double>(a[0]);
    const auto label = cells<std::uint32_t>(a[1]);
    const auto kind = cells<std::uint8_t>(a[2]);
    const auto region = cells<std::uint32_t>(a[3]);
    const auto on_ring = cells<std::uint8_t>(a[4]);
    const auto sa = cells<std::uint32_t>(a[5]), sb = cells<std::uint32_t>(a[6]);
    const auto sl = cells<double>(a[7]);
    // The number of labels is the length of `kind`: one kind and one region per label.
    const std::size_t labels = kind.size();
    // The border arrays need exactly one entry per border cell of the tile. `region` needs one
    // entry per label, and the three spill arrays must have equal length.
    if (level.size() != t->border_size() || label.size() != t->border_size() || region.size() != labels ||
        sa.size() != sb.size() || sa.size() != sl.size())
        return fail("border summary: arrays of the wrong sizes");
    // Labels are 1-based here: value l + 1 names entry l of `kind` and `region`. So any value up
    // to `labels` passes, 0 included.
    for (const std::uint32_t l : label)
        if (l > labels) return fail("border summary: a label out of range");
    for (std::size_t l = 0; l < labels; ++l)
        if (kind[l] > 2 || region[l] >= on_ring.size()) return fail("border summary: a seed out of range");
    for (std::size_t s = 0; s < sa.size(); ++s)
        if (sa[s] == 0 || sb[s] == 0 || sa[s] > labels || sb[s] > labels) return fail("border summary: a spill out of range");
    // Copying starts only after every check has passed. The copies outlive `held`, so the summary
    // stays usable after the arrays are released.
    f.border_level.assign(level.begin(), level.end());
    f.border_label.assign(label.begin(), label.end());
    for (const std::uint8_t k : kind) f.kind.push_back(static_cast<tiled::SeedKind>(k));
    f.region.assign(region.begin(), region.end());
    f.region_on_ring.assign(on_ring.begin(), on_ring.end());
    for (std::size_t s = 0; s < sa.size(); ++s) f.spills.push_back({sa[s], sb[s], sl[s]});
    return true;
}

// A stage-1 summary back as the algorithm's record, every index checked.
bool read_fill_summary(PyObject* obj, tiled::TileFill& f, Held& held) {
    // The tuple holds ten items: the tile and the nine arrays of `fill_summary`, in that order.
    PyObject *tile, *arrays[9];
    if (!PyArg_ParseTuple(obj, "OOOOOOOOOO", &tile, &arrays[0], &arrays[1], &arrays[2], &arrays[3], &arrays[4],
                          &arrays[5], &arrays[6], &arrays[7], &arrays[8]))
        return false;
    const auto t = tile_of(tile);
    if (!t) return false;
    f.tile = *t;
    const int types[9] = {NPY_FLOAT64, NPY_UINT32, NPY_UINT8, NPY_UINT64, NPY_UINT32,
                          NPY_UINT8,   NPY_UINT32, NPY_UINT32, NPY_FLOAT64};
    PyArrayObject* a[9];
    for (int k = 0; k < 9; ++k)
        if (!(a[k] = held.keep(as_array(arrays[k], types[k], k < 2 ? 2 : 1, "tile summary")))) return false;
    // `tile_of` caps both grid sides at 32 bits, so this product cannot overflow a 64-bit size_t.
    const std::size_t n = t->rows * t->cols;
    const auto level = cells<double>(a[0]);
    const auto label = cells<std::uint32_t>(a[1]);
    const auto kind = cells<std::uint8_t>(a[2]);
    const auto seed = cells<std::uint64_t>(a[3]);
    const auto region = cells<std::uint32_t>(a[4]);
    const auto on_ring = cells<std::uint8_t>(a[5]);
    const auto sa = cells<std::uint32_t>(a[6]), sb = cells<std::uint32_t>(a[7]);
    const auto sl = cells<double>(a[8]);
    const std::size_t labels = kind.size();
    if (level.size() != n || label.size() != n || seed.size() != labels || region.size() != labels ||
        sa.size() != sb.size() || sa.size() != sl.size())
        return fail("tile summary: arrays of the wrong sizes");
    for (const std::uint32_t l : label)
        if (l > labels) return fail("tile summary: a label out of range");
    for (std::size_t l = 0; l < labels; ++l)
        if (kind[l] > 2 || seed[l] >= n || region[l] >= on_ring.size() || label[seed[l]] != l + 1)
            return fail("tile summary: a seed out of range");
    for (std::size_t s = 0; s < sa.size(); ++s)
        if (sa[s] == 0 || sb[s] == 0 || sa[s] > labels || sb[s] > labels) return fail("tile summary: a spill out of range");
    f.level.assign(level.begin(), level.end());
    f.label.assign(label.begin(), label.end());
    for (const std::uint8_t k : kind) f.kind.push_back(static_cast<tiled::SeedKind>(k));
    f.seed.assign(seed.begin(), seed.end());
    f.region.assign(region.begin(), region.end());
    f.region_on_ring.assign(on_ring.begin(), on_ring.end());
    for (std::size_t s = 0; s < sa.size(); ++s) f.spills.push_back({sa[s], sb[s], sl[s]});
    return true;
}

// The tiles must cover their grid in bands, each cell once.
bool check_cover(const std::vector<tiled::Tile>& tiles) {
    // An empty list is refused here, before tiles[0] is read below.
    if (tiles.empty()) return fail("no tiles");
    std::size_t covered = 0;
    for (const tiled::Tile& t : tiles) {
        // Every tile must describe the same grid as the first.
        if (t.grid_rows != tiles[0].grid_rows || t.grid_cols != tiles[0].grid_cols)
            return fail("tiles of different grids");
        covered += t.rows * t.cols;
    }
    // An equal total area is necessary but does not rule out overlaps, so the layout test below
    // checks each tile's placement.
    if (covered != tiles[0].grid_rows * tiles[0].grid_cols) return fail("the tiles do not cover their grid once");
    // The layout is built only after the area test has passed.
    const tiled::TileLayout layout(tiles);
    for (std::size_t k = 0; k < tiles.size(); ++k) {
        const tiled::Tile& t = tiles[k];
        // Each tile's first and last cell must both be placed by the layout in that same tile,
        // index k.
        if (layout.tile_of(t.row0, t.col0) != k || layout.tile_of(t.row0 + t.rows - 1, t.col0 + t.cols - 1) != k)
            return fail("the tiles do not cover their grid in bands");
    }
    return true;
}

PyObject* flat_fill_tile(PyObject*, PyObject* args) {
    PyObject *window_obj, *tile_obj, *nodata_obj;
    if (!PyArg_ParseTuple(args, "OOO", &window_obj, &tile_obj, &nodata_obj)) return nullptr;
    const auto tile = tile_of(tile_obj);
    if (!tile) return nullptr;
    Held held;
    PyArrayObject* window = held.keep(as_array(window_obj, NPY_FLOAT64, 2, "window"));
    if (!window) return nullptr;
    // One halo row or column is added on each side where the grid goes on past the tile. Tile (0,
    // 0, 10, 10, 20, 20) thus needs an 11 x 11 window, and tile (5, 5, 10, 10, 30, 30) needs 12 x
    // 12.
    const std::size_t rows = tile->rows + (tile->row0 > 0) + (tile->row0 + tile->rows < tile->grid_rows);
    const std::size_t cols = tile->cols + (tile->col0 > 0) + (tile->col0 + tile->cols < tile->grid_cols);
    if (static_cast<std::size_t>(PyArray_DIM(window, 0)) != rows || static_cast<std::size_t>(PyArray_DIM(window, 1)) != cols)
        return PyErr_Format(PyExc_ValueError, "window: expected %zu x %zu cells (the tile and its halo)", rows, cols);
    std::optional<double> nodata;
    // None means no nodata value. PyFloat_AsDouble signals failure only through the error
    // indicator, hence the PyErr_Occurred test.
    if (nodata_obj != Py_None) {
        nodata = PyFloat_AsDouble(nodata_obj);
        if (PyErr_Occurred()) return nullptr;
    }
    tiled::TileFill fill;
    // The window is read where it lies (the array is held for the call): the
    // tile copies its values before flooding them.
    if (!run_unlocked([&] {
            // The raster borrows the held window with the shape checked above; `held` keeps the
            // window alive through the unlocked run.
            auto raster = *core::Raster<double>::borrow(cells<double>(window), rows, cols);
            raster.set_nodata(nodata);
            fill = tiled::fill_tile(raster, *tile);
        }))
        return nullptr;
    // The border summary is read from `fill` first, because `fill_summary` then moves the tile's
    // grids out of it.
    PyObject* border = fill_border_summary(tiled::summary_of(fill));
    return Py_BuildValue("(NN)", fill_summary(std::move(fill)), border);
}

PyObject* flat_fill_solve(PyObject*, PyObject* arg) {
    // This gives a list or tuple view of any sequence; the reference is released once every item
    // has been read.
    PyObject* seq = PySequence_Fast(arg, "summaries: expected a sequence");
    if (!seq) return nullptr;
    Held held;
    // One border summary is read per item, into slots that are never resized, so the pointers
    // taken below stay valid.
    std::vector<tiled::FillSummary> fills(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq)));
    bool ok = true;
    // Reading stops at the first bad item and keeps its error.
    for (std::size_t k = 0; k < fills.size() && ok; ++k)
        ok = read_fill_border_summary(PySequence_Fast_GET_ITEM(seq, static_cast<Py_ssize_t>(k)), fills[k], held);
    Py_DECREF(seq);
    std::vector<tiled::Tile> tiles;
    for (const auto& f : fills) tiles.push_back(f.tile);
    // `ok` is tested first, so a failed read skips the cover check, whose tiles may still be
    // default values.
    if (!ok || !check_cover(tiles)) return nullptr;
    std::vector<tiled::TileLevels> levels;
    if (!run_unlocked([&] {
            std::vector<const tiled::FillSummary*> summaries;
            for (const auto& f : fills) summaries.push_back(&f);
            // Exceptions thrown here reach Python as ValueError("inconsistent tile summaries")
            // through `run_unlocked`.
            levels = tiled::solve_labels(summaries);
        }))
        return nullptr;
    // The list holds one (label levels, halo levels) pair of new arrays per entry `solve_labels`
    // returned. If PyList_New fails, the loop is skipped and null goes back with the error set.
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(levels.size()));
    for (std::size_t k = 0; out && k < levels.size(); ++k)
        PyList_SET_ITEM(out, static_cast<Py_ssize_t>(k),
                        Py_BuildValue("(NN)", to_array<double>(levels[k].label, NPY_FLOAT64),
                                      to_array<double>(levels[k].halo, NPY_FLOAT64)));
    return out;
}

PyObject* flat_fill_finish(PyObject*, PyObject* args) {
    PyObject *summary, *levels_obj;
    if (!PyArg_ParseTuple(args, "OO", &summary, &levels_obj)) return nullptr;
    Held held;
    tiled::TileFill fill;
    if (!read_fill_summary(summary, fill, held)) return nullptr;
    PyObject *label_obj, *halo_obj;
    // `levels` is one pair taken from the list that `flat_fill_solve` returns.
    if (!PyArg_ParseTuple(levels_obj, "OO", &label_obj, &halo_obj)) return nullptr;
    PyArrayObject* label = held.keep(as_array(label_obj, NPY_FLOAT64, 1, "levels"));
    PyArrayObject* halo = held.keep(as_array(halo_obj, NPY_FLOAT64, 1, "levels"));
    if (!label || !halo) return nullptr;
    const tiled::Tile& t = fill.tile;
    // One level per label, and one per cell of the full ring around the tile, corners included. A
    // 3 x 4 tile has a ring of 2 x 6 + 2 x 3 = 18 cells, which is 5 x 6 - 3 x 4.
    if (static_cast<std::size_t>(PyArray_SIZE(label)) != fill.kind.size() ||
        static_cast<std::size_t>(PyArray_SIZE(halo)) != 2 * (t.cols + 2) + 2 * t.rows)
        return PyErr_Format(PyExc_ValueError, "levels: arrays of the wrong sizes");
    // The levels are copied out of the arrays, so `finish_tile` works on owned vectors.
    const tiled::TileLevels levels{{cells<double>(label).begin(), cells<double>(label).end()},
                                   {cells<double>(halo).begin(), cells<double>(halo).end()}};
    core::Buffer<double> out;
    // The summary is moved into `finish_tile`; its result becomes the output array without a
    // further copy.
    if (!run_unlocked([&] { out = tiled::finish_tile(std::move(fill), levels); })) return nullptr;
    return wrap_buffer(std::move(out), t.rows, t.cols, NPY_FLOAT64);
}

// --- the fills that rise along the flood's path, in rounds -------------------------

// One round of one tile: `window` is the tile with its ring of neighbouring
// cells (where the grid goes on), `fixed` those neighbours' levels of the
// round before (window-sized; NaN: missing), `outlet` the tile's outlets.
// `rise` is min_slope x cell size for the gradient fill (method 0) or the
// flood's rise per cell (method 1).
PyObject* rising_fill_tile(PyObject*, PyObject* args) {
    PyObject *window_obj, *fixed_obj, *outlet_obj;
    unsigned long long top, left, rows, cols;
    double rise;
    int method;
    if (!PyArg_ParseTuple(args, "OKKKKOOdi", &window_obj, &top, &left, &rows, &cols, &fixed_obj, &outlet_obj, &rise,
                          &method))
        return nullptr;
    Held held;
    PyArrayObject* window = held.keep(as_array(window_obj, NPY_FLOAT64, 2, "window"));
    // Each conversion runs only after the previous one succeeded, so the first TypeError is the
    // one reported.
    PyArrayObject* fixed = window ? held.keep(as_array(fixed_obj, NPY_FLOAT64, 2, "fixed")) : nullptr;
    PyArrayObject* outlet = fixed ? held.keep(as_array(outlet_obj, NPY_UINT8, 2, "outlet")) : nullptr;
    if (!outlet) return nullptr;
    const auto wr = static_cast<std::size_t>(PyArray_DIM(window, 0)), wc = static_cast<std::size_t>(PyArray_DIM(window, 1));
    // `fixed` has the window's shape and `outlet` the tile's. `top` and `left` are 0 or 1, and the
    // margins below and to the right are at most 1. The subtractions come after `top + rows > wr`
    // in the same || chain, so they cannot wrap. A 12 x 12 window with top = left = 1 fits a 10 x
    // 10 tile.
    if (static_cast<std::size_t>(PyArray_DIM(fixed, 0)) != wr || static_cast<std::size_t>(PyArray_DIM(fixed, 1)) != wc ||
        static_cast<std::size_t>(PyArray_DIM(outlet, 0)) != rows || static_cast<std::size_t>(PyArray_DIM(outlet, 1)) != cols ||
        top > 1 || left > 1 || rows == 0 || cols == 0 || top + rows > wr || left + cols > wc || wr - top - rows > 1 ||
        wc - left - cols > 1)
        return PyErr_Format(PyExc_ValueError, "window, fixed levels and outlets of inconsistent shapes");
    // A non-finite rise or any other method number is refused before the lock is released.
    if (!std::isfinite(rise) || (method != 0 && method != 1))
        return PyErr_Format(PyExc_ValueError, "a finite rise and method 0 or 1 expected");
    core::Buffer<double> out;
    if (!run_unlocked([&] {
            const auto grid = *core::Raster<double>::borrow(cells<double>(window), wr, wc);
            // Both fill functions share one signature, so the method number only picks which one
            // to call.
            out = (method == 0 ? velmora::hydrology::fill_sinks_tile : velmora::hydrology::priority_flood_tile)(
                grid, top, left, rows, cols, cells<double>(fixed), cells<std::uint8_t>(outlet), rise);
        }))
        return nullptr;
    return wrap_buffer(std::move(out), rows, cols, NPY_FLOAT64);
}

// --- D8 accumulation ---------------------------------------------------------------

// A stage-1 summary: (tile, border_cell, border_count, leaves, next), the
// border cells in row-major order, kNowhere as 2^64 - 1. Stage 3 accumulates
// the tile again, so nothing else of the tile is kept.
PyObject* accumulation_summary(const tiled::TileAccumulation& a) {
    // The four border fields are flattened into parallel arrays, in the order of `a.border`.
    std::vector<std::uint64_t> cell, leaves, next;
    std::vector<double> count;
    for (const tiled::BorderCell& b : a.border) {
        cell.push_back(b.cell), count.push_back(b.count), leaves.push_back(b.leaves), next.push_back(b.next);
    }
    return Py_BuildValue("(NNNNN)", tile_tuple(a.tile), to_array<std::uint64_t>(cell, NPY_UINT64),
                         to_array<double>(count, NPY_FLOAT64), to_array<std::uint64_t>(leaves, NPY_UINT64),
                         to_array<std::uint64_t>(next, NPY_UINT64));
}

bool read_accumulation_summary(PyObject* obj, tiled::TileAccumulation& a, Held& held) {
    PyObject *tile, *arrays[4];
    if (!PyArg_ParseTuple(obj, "OOOOO", &tile, &arrays[0], &arrays[1], &arrays[2], &arrays[3])) return false;
    const auto t = tile_of(tile);
    if (!t) return false;
    a.tile = *t;
    // Cell, leaves and next are uint64 indices; the counts are float64.
    const int types[4] = {NPY_UINT64, NPY_FLOAT64, NPY_UINT64, NPY_UINT64};
    PyArrayObject* arr[4];
    for (int k = 0; k < 4; ++k)
        if (!(arr[k] = held.keep(as_array(arrays[k], types[k], 1, "tile summary")))) return false;
    const std::size_t n = t->rows * t->cols;
    const auto cell = cells<std::uint64_t>(arr[0]), leaves = cells<std::uint64_t>(arr[2]), next = cells<std::uint64_t>(arr[3]);
    const auto border_count = cells<double>(arr[1]);
    const std::size_t b = cell.size();
    // Every array needs one entry per border cell of the tile.
    if (b != t->border_size() || border_count.size() != b || leaves.size() != b || next.size() != b)
        return fail("tile summary: arrays of the wrong sizes");
    for (std::size_t i = 0; i < b; ++i) {
        // The row and column are computed only for an in-range cell, and the check that follows
        // rejects the others.
        const std::size_t r = cell[i] < n ? cell[i] / t->cols : 0, c = cell[i] < n ? cell[i] % t->cols : 0;
        // The cell must lie on the tile's border, and its position i must be its own border index,
        // so each border cell appears once, in border order. `next` is either kNowhere or an index
        // into this same list.
        if (cell[i] >= n || !t->on_border(r, c) || t->border_index(r, c) != i ||
            (next[i] != tiled::kNowhere && next[i] >= b))
            return fail("tile summary: a border cell out of range");
        if (leaves[i] != tiled::kNowhere) {
            // The cell a code leads to lies next to this one, in another tile.
            const std::size_t gr = t->row0 + r, gc = t->col0 + c;
            // `leaves` is a cell index over the whole grid, row-major with grid_cols columns.
            const std::size_t lr = leaves[i] / t->grid_cols, lc = leaves[i] % t->grid_cols;
            // Written as lr + 1 >= gr rather than lr >= gr - 1, the test avoids unsigned wrap at
            // row 0 or column 0.
            const bool near = leaves[i] < t->grid_rows * t->grid_cols && lr + 1 >= gr && lr <= gr + 1 && lc + 1 >= gc &&
                              lc <= gc + 1;
            // `outside` rules out the cell itself and every other cell of the tile. In tile (0, 0,
            // 4, 4, 8, 8), local cell 3 at grid (0, 3) may lead to 4, at (0, 4), but not to 2,
            // which lies inside the tile.
            const bool outside = lr < t->row0 || lc < t->col0 || lr >= t->row0 + t->rows || lc >= t->col0 + t->cols;
            if (!near || !outside) return fail("tile summary: a border cell leads nowhere near");
        }
        a.border.push_back({cell[i], border_count[i], leaves[i], next[i]});
    }
    return true;
}

PyObject* accumulation_tile(PyObject*, PyObject* args) {
    PyObject *codes_obj, *tile_obj;
    if (!PyArg_ParseTuple(args, "OO", &codes_obj, &tile_obj)) return nullptr;
    const auto tile = tile_of(tile_obj);
    if (!tile) return nullptr;
    Held held;
    PyArrayObject* codes = held.keep(as_array(codes_obj, NPY_UINT8, 2, "codes"));
    if (!codes) return nullptr;
    // Unlike the flat fill's window, the codes hold only the tile's own cells, with no halo.
    if (static_cast<std::size_t>(PyArray_DIM(codes, 0)) != tile->rows ||
        static_cast<std::size_t>(PyArray_DIM(codes, 1)) != tile->cols)
        return PyErr_Format(PyExc_ValueError, "codes: expected the tile's %zu x %zu cells", tile->rows, tile->cols);
    tiled::TileAccumulation acc;
    if (!run_unlocked([&] {
            const auto values = cells<std::uint8_t>(codes);
            // The codes are copied into a buffer that the raster owns, rather than borrowed.
            const auto raster = *core::Raster<std::uint8_t>::from_vec(
                core::Buffer<std::uint8_t>(values.begin(), values.end()), tile->rows, tile->cols);
            acc = tiled::accumulate_tile(raster, *tile);
        }))
        return nullptr;
    return accumulation_summary(acc);
}

PyObject* accumulation_solve(PyObject*, PyObject* arg) {
    PyObject* seq = PySequence_Fast(arg, "summaries: expected a sequence");
    if (!seq) return nullptr;
    Held held;
    std::vector<tiled::TileAccumulation> accs(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq)));
    bool ok = true;
    for (std::size_t k = 0; k < accs.size() && ok; ++k)
        ok = read_accumulation_summary(PySequence_Fast_GET_ITEM(seq, static_cast<Py_ssize_t>(k)), accs[k], held);
    Py_DECREF(seq);
    std::vector<tiled::Tile> tiles;
    for (const auto& a : accs) tiles.push_back(a.tile);
    if (!ok || !check_cover(tiles)) return nullptr;
    std::vector<tiled::TileInflows> inflows;
    if (!run_unlocked([&] {
            std::vector<const tiled::TileAccumulation*> summaries;
            for (const auto& a : accs) summaries.push_back(&a);
            inflows = tiled::solve_inflows(summaries);
        }))
        return nullptr;
    // The list holds one (inflow, cycle flags) pair of new arrays per entry `solve_inflows`
    // returned.
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(inflows.size()));
    for (std::size_t k = 0; out && k < inflows.size(); ++k)
        PyList_SET_ITEM(out, static_cast<Py_ssize_t>(k),
                        Py_BuildValue("(NN)", to_array<double>(inflows[k].inflow, NPY_FLOAT64),
                                      to_array<std::uint8_t>(inflows[k].cycle, NPY_UINT8)));
    return out;
}

PyObject* accumulation_finish(PyObject*, PyObject* args) {
    PyObject *codes_obj, *summary, *inflows_obj;
    if (!PyArg_ParseTuple(args, "OOO", &codes_obj, &summary, &inflows_obj)) return nullptr;
    Held held;
    tiled::TileAccumulation acc;
    // The summary is read and checked first, so that the codes can be compared with its tile.
    if (!read_accumulation_summary(summary, acc, held)) return nullptr;
    const tiled::Tile& t = acc.tile;
    PyArrayObject* codes = held.keep(as_array(codes_obj, NPY_UINT8, 2, "codes"));
    if (!codes) return nullptr;
    if (static_cast<std::size_t>(PyArray_DIM(codes, 0)) != t.rows || static_cast<std::size_t>(PyArray_DIM(codes, 1)) != t.cols)
        return PyErr_Format(PyExc_ValueError, "codes: expected the tile's %zu x %zu cells", t.rows, t.cols);
    PyObject *inflow_obj, *cycle_obj;
    if (!PyArg_ParseTuple(inflows_obj, "OO", &inflow_obj, &cycle_obj)) return nullptr;
    PyArrayObject* inflow = held.keep(as_array(inflow_obj, NPY_FLOAT64, 1, "inflows"));
    PyArrayObject* cycle = held.keep(as_array(cycle_obj, NPY_UINT8, 1, "inflows"));
    if (!inflow || !cycle) return nullptr;
    // `inflow` and `cycle` need one entry each per border cell of the summary.
    if (static_cast<std::size_t>(PyArray_SIZE(inflow)) != acc.border.size() ||
        static_cast<std::size_t>(PyArray_SIZE(cycle)) != acc.border.size())
        return PyErr_Format(PyExc_ValueError, "inflows: arrays of the wrong sizes");
    const tiled::TileInflows flows{{cells<double>(inflow).begin(), cells<double>(inflow).end()},
                                   {cells<std::uint8_t>(cycle).begin(), cells<std::uint8_t>(cycle).end()}};
    core::Buffer<double> out;
    if (!run_unlocked([&] {
            const auto values = cells<std::uint8_t>(codes);
            const auto raster =
                *core::Raster<std::uint8_t>::from_vec(core::Buffer<std::uint8_t>(values.begin(), values.end()), t.rows, t.cols);
            // This `finish_tile` takes the codes again together with the stage-1 summary, as
            // `accumulation_summary` keeps nothing else of the tile.
            out = tiled::finish_tile(raster, acc, flows);
        }))
        return nullptr;
    return wrap_buffer(std::move(out), t.rows, t.cols, NPY_FLOAT64);
}

// Each docstring starts with "name(args)\n--\n\n", the form from which Python reads a builtin's
// text signature. The all-null entry ends the table.
PyMethodDef kMethods[] = {
    {"flat_fill_tile", flat_fill_tile, METH_VARARGS,
     "flat_fill_tile(window, tile, nodata)\n--\n\nStage 1 of the tiled flat fill: the tile's summary for stage 3 and its "
     "border summary for stage 2."},
    {"flat_fill_solve", flat_fill_solve, METH_O,
     "flat_fill_solve(border_summaries)\n--\n\nStage 2 of the tiled flat fill: (label levels, halo levels) per tile."},
    {"flat_fill_finish", flat_fill_finish, METH_VARARGS,
     "flat_fill_finish(summary, levels)\n--\n\nStage 3 of the tiled flat fill: the tile's filled cells."},
    {"rising_fill_tile", rising_fill_tile, METH_VARARGS,
     "rising_fill_tile(window, top, left, rows, cols, fixed, outlet, rise, method)\n--\n\nOne round of one tile of "
     "the gradient fill (method 0) or the rising priority flood (method 1)."},
    {"accumulation_tile", accumulation_tile, METH_VARARGS,
     "accumulation_tile(codes, tile)\n--\n\nStage 1 of the tiled D8 accumulation: a tile's summary."},
    {"accumulation_solve", accumulation_solve, METH_O,
     "accumulation_solve(summaries)\n--\n\nStage 2 of the tiled D8 accumulation: (inflows, cycle flags) per tile."},
    {"accumulation_finish", accumulation_finish, METH_VARARGS,
     "accumulation_finish(codes, summary, inflows)\n--\n\nStage 3 of the tiled D8 accumulation: the tile's counts."},
    {nullptr, nullptr, 0, nullptr},
};

// A size of -1 declares a module that keeps no per-module state and cannot be re-initialised in a
// sub-interpreter.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_velmora_tiles",
                       "Private: the stages of velmora's tile-by-tile hydrology, for the companion package.", -1,
                       kMethods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__velmora_tiles() {
    // This macro loads NumPy's C API table, which every PyArray call in this module needs. On
    // failure, it returns null from this function with the import error set.
    import_array();
    return PyModule_Create(&kModule);
}
