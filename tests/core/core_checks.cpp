// Checks of the raster core that the Python functions cannot reach. Built and
// run by test_core.py; prints one line per failed check and exits non-zero.
#include <cmath>
#include <bit>
#include <deque>
#include <map>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <stdexcept>
#include <vector>
#include <string>

#include "core/error.hpp"
#include "core/fastmath.hpp"
#include "core/fifo.hpp"
#include "core/framed.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "core/radix_heap.hpp"
#include "core/raster.hpp"
#include "core/vectorize.hpp"

#include "check.hpp"

using namespace velmora::core;

static void from_vec_checks() {
    auto bad = Raster<double>::from_vec(Buffer<double>(11, 1.0), 3, 4);
    check(!bad && bad.error().kind() == ErrorKind::InvalidDimensions, "11 cells for 3x4 is refused");
    check(!bad && bad.error().message() == "Invalid raster dimensions: 4x3", "message prints cols x rows");
    for (auto [rows, cols] : {std::pair{0, 0}, {0, 5}, {5, 0}}) {
        auto empty = Raster<double>::from_vec(Buffer<double>(), rows, cols);
        check(empty && empty->empty() && empty->rows() == std::size_t(rows), "empty raster " + std::to_string(rows));
    }
    auto huge = Raster<std::uint8_t>::from_vec(Buffer<std::uint8_t>(), 0, SIZE_MAX);
    check(!huge && huge.error().kind() == ErrorKind::Other, "absurd shape is refused");
    auto overflow = Raster<double>::from_vec(Buffer<double>(), SIZE_MAX, 3);
    check(!overflow && overflow.error().kind() == ErrorKind::InvalidDimensions, "wrapping shape is refused");
    auto ok = Raster<double>::from_vec(Buffer<double>(6, 2.0), 2, 3);
    check(ok && ok->transform().pixel_width == 1.0 && ok->transform().pixel_height == -1.0 && !ok->nodata() &&
              !ok->crs(),
          "default metadata");
}

static void metadata_checks() {
    auto src = *Raster<double>::from_vec(Buffer<double>(6, 7.0), 2, 3);
    src.set_nodata(0.0);
    src.set_transform({10.0, 20.0, -30.0, 30.0, 0.0, 0.0});
    auto made = src.with_same_meta<std::int32_t>(4, 5);
    check(!made.nodata() && made.rows() == 4 && made.cols() == 5, "with_same_meta drops nodata, takes shape");
    check(made.transform().origin_x == 10.0 && made.transform().pixel_width == -30.0, "transform copied");
    bool zero = true;
    for (auto v : made.data()) zero = zero && v == 0;
    check(zero, "with_same_meta is zero-filled");
    check(src.cell_size() == 30.0, "cell size is |pixel_width|");

    check(!src.is_nodata(-9999.0) && src.is_nodata(NAN) && src.is_nodata(0.0), "nodata 0");
    src.set_nodata(-9999.0);
    check(src.is_nodata(-9999.0) && src.is_nodata(NAN) && !src.is_nodata(-9999.0 + 1e-7), "nodata -9999");
    src.set_nodata(std::nullopt);
    check(src.is_nodata(NAN) && !src.is_nodata(-9999.0) && !src.is_nodata(INFINITY), "no nodata: only NaN");
}

static void error_checks() {
    const std::pair<Error, const char*> cases[] = {
        {Error::io("disk gone"), "I/O error: disk gone"},
        {Error::invalid_dimensions(4, 3), "Invalid raster dimensions: 4x3"},
        {Error::index_out_of_bounds(1, 2, 3, 4), "Index out of bounds: (1, 2) in raster of size (3, 4)"},
        {Error::size_mismatch(1, 2, 3, 4), "Raster size mismatch: expected (1, 2), got (3, 4)"},
        {Error::crs_mismatch("A", "B"), "CRS mismatch: A vs B"},
        {Error::unsupported_data_type("f16"), "Unsupported data type: f16"},
        {Error::no_data_not_set(), "No data value not set"},
        {Error::invalid_parameter("radius", "0", "structuring element radius must be at least 1"),
         "Invalid parameter: radius = 0 (structuring element radius must be at least 1)"},
        {Error::algorithm("no convergence"), "Algorithm error: no convergence"},
        {Error::other("plain text"), "plain text"},
    };
    for (const auto& [error, text] : cases) check(error.message() == text, text);
}

// The vectorised arctangent must give the C library's value for every input,
// in place or not, across the reduction's branches and the special values.
static void atan_checks() {
    std::mt19937_64 bits(12);
    std::vector<double> x;
    for (int i = 0; i < 1 << 20; ++i) {
        x.push_back(std::uniform_real_distribution<double>(-2.0, 2.0)(bits));
        x.push_back(std::exp(std::uniform_real_distribution<double>(-60.0, 60.0)(bits)));
        x.push_back(std::bit_cast<double>(bits()));
    }
    const double special[] = {0.0,     -0.0,     1.0,       -1.0, 1.0 / 64, 63.0 / 64, 0x1p-500,
                              0x1p500, 0x1p-1074, 1e308, INFINITY, -INFINITY, NAN};
    x.insert(x.end(), std::begin(special), std::end(special));
    const auto same = [](double a, double b) {
        return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || (std::isnan(a) && std::isnan(b));
    };
    std::vector<double> out(x.size());
    atan_each(x, out);
    long wrong = 0;
    for (std::size_t i = 0; i < x.size(); ++i) wrong += !same(out[i], std::atan(x[i]));
    check(wrong == 0, "atan equals the C library's for every input (" + std::to_string(wrong) + " differ)");
    atan_each(x, x);
    wrong = 0;
    for (std::size_t i = 0; i < x.size(); ++i) wrong += !same(out[i], x[i]);
    check(wrong == 0, "atan in place equals atan into another span");

    // atan2 over all four quadrants, both orderings of the magnitudes, and the
    // zeros, infinities and NaN that the C library handles itself.
    std::vector<double> y, xs;
    for (int i = 0; i < 1 << 20; ++i) {
        y.push_back(std::uniform_real_distribution<double>(-50.0, 50.0)(bits));
        xs.push_back(std::uniform_real_distribution<double>(-50.0, 50.0)(bits));
        y.push_back(std::bit_cast<double>(bits()));
        xs.push_back(std::bit_cast<double>(bits()));
    }
    for (double a : special)
        for (double b : special) {
            y.push_back(a);
            xs.push_back(b);
        }
    std::vector<double> angle(y.size());
    atan2_each(y, xs, angle);
    wrong = 0;
    for (std::size_t i = 0; i < y.size(); ++i) wrong += !same(angle[i], std::atan2(y[i], xs[i]));
    check(wrong == 0, "atan2 equals the C library's for every input (" + std::to_string(wrong) + " differ)");
    atan2_each(y, xs, xs);
    wrong = 0;
    for (std::size_t i = 0; i < y.size(); ++i) wrong += !same(angle[i], xs[i]);
    check(wrong == 0, "atan2 in place equals atan2 into another span");

    // sine and cosine through every quadrant, near and far from the origin,
    // and the arguments the C library handles itself.
    std::vector<double> t;
    for (int i = 0; i < 1 << 20; ++i) {
        t.push_back(std::uniform_real_distribution<double>(-8.0, 8.0)(bits));
        t.push_back(std::uniform_real_distribution<double>(-3e6, 3e6)(bits));
        t.push_back(std::bit_cast<double>(bits()));
    }
    for (int k = -8; k <= 8; ++k) t.push_back(k * 1.5707963267948966);
    t.insert(t.end(), std::begin(special), std::end(special));
    std::vector<double> sines(t.size()), cosines(t.size());
    sin_each(t, sines);
    cos_each(t, cosines);
    long wrong_sin = 0, wrong_cos = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        wrong_sin += !same(sines[i], std::sin(t[i]));
        wrong_cos += !same(cosines[i], std::cos(t[i]));
    }
    check(wrong_sin == 0, "sin equals the C library's for every input (" + std::to_string(wrong_sin) + " differ)");
    check(wrong_cos == 0, "cos equals the C library's for every input (" + std::to_string(wrong_cos) + " differ)");
    std::vector<double> both_sin(t.size()), both_cos(t.size());
    sincos_each(t, both_sin, both_cos);
    wrong = 0;
    for (std::size_t i = 0; i < t.size(); ++i) wrong += !same(sines[i], both_sin[i]) + !same(cosines[i], both_cos[i]);
    check(wrong == 0, "sincos equals sin and cos");
    cos_each(t, t);
    wrong = 0;
    for (std::size_t i = 0; i < t.size(); ++i) wrong += !same(cosines[i], t[i]);
    check(wrong == 0, "cos in place equals cos into another span");
}

// The vectorised logarithm, and the Gaussian of the arc cosine, must give the
// C library's values for every input: across the reductions' tables and
// powers of two, near the ends of the fast ranges, near +-1 and the switch
// points of the arc cosine, and for the values the C library handles itself.
static void exp_acos_checks() {
    std::mt19937_64 bits(34);
    const auto same = [](double a, double b) {
        return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || (std::isnan(a) && std::isnan(b));
    };
    // The logarithm over one plus magnitudes of every size, exact powers of
    // two, table points and their neighbours, and values below 1 (the C
    // library's road).
    std::vector<double> l;
    for (int i = 0; i < 1 << 20; ++i) {
        l.push_back(1.0 + std::abs(std::bit_cast<double>(bits())));
        l.push_back(1.0 + std::ldexp(std::uniform_real_distribution<double>(0.0, 1.0)(bits), -int(bits() % 60)));
        l.push_back(std::uniform_real_distribution<double>(1.0, 3.0)(bits));
        l.push_back(std::bit_cast<double>(bits()));
    }
    for (int j = 0; j <= 128; ++j) {
        const double point = 1.0 + j / 64.0;
        l.insert(l.end(), {point, std::nextafter(point, 0.0), std::nextafter(point, 4.0), std::ldexp(point, 700)});
    }
    const double log_special[] = {1.0, 2.0, 0x1p1000, 0x1.fffffffffffffp999, 0.5, 0.0, -1.0, INFINITY, NAN, 1e308};
    l.insert(l.end(), std::begin(log_special), std::end(log_special));
    std::vector<double> out(l.size());
    log_each(l, out);
    long wrong = 0;
    for (std::size_t i = 0; i < l.size(); ++i) wrong += !same(out[i], std::log(l[i]));
    check(wrong == 0, "log equals the C library's for every input (" + std::to_string(wrong) + " differ)");
    // Cosines anywhere (the general arc cosine), and runs of cosines near one
    // (the shorter road: across it, at its lower end and at 1).
    std::vector<double> c, near;
    for (int i = 0; i < 1 << 19; ++i) {
        c.push_back(std::uniform_real_distribution<double>(-1.0, 1.0)(bits));
        c.push_back(std::copysign(1.0 - std::ldexp(std::uniform_real_distribution<double>(0.5, 1.0)(bits),
                                                   -int(bits() % 54)),
                                  (bits() & 1) ? 1.0 : -1.0));
        c.push_back(std::ldexp(std::uniform_real_distribution<double>(-1.0, 1.0)(bits), -int(bits() % 80)));
        c.push_back(std::bit_cast<double>(bits()));
        near.push_back(std::uniform_real_distribution<double>(15.0 / 16.0, 1.0)(bits));
        near.push_back(1.0 - std::ldexp(std::uniform_real_distribution<double>(0.5, 1.0)(bits), -5 - int(bits() % 49)));
    }
    // Whole pieces of nearly parallel normals (the exponents small enough to
    // need no table at the usual scales), and the cosines 1 - k 2^-53 of a
    // normal with itself.
    std::vector<double> tiny;
    for (int i = 0; i < 1 << 18; ++i) tiny.push_back(1.0 - std::ldexp(double(bits() % (std::uint64_t{1} << 40)), -53));
    for (int k = 0; k < 64; ++k) tiny.push_back(1.0 - std::ldexp(double(k), -53));
    const double special[] = {0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 0x1.6a09e667f3bcdp-1, -0x1.6a09e667f3bcdp-1,
                              0x1.6a09e667f3bccp-1, 0x1.fffffffffffffp-1, -0x1.fffffffffffffp-1, 0x1p-500,
                              0x1p-1074, 1e308, INFINITY, -INFINITY, NAN};
    c.insert(c.end(), std::begin(special), std::end(special));
    near.insert(near.end(), {15.0 / 16.0, std::nextafter(15.0 / 16.0, 2.0), 1.0, 0x1.fffffffffffffp-1, 0.96875});
    // Limits inside and outside the angles' range (NaN: no limit), and scales
    // that take the exponent across the exponential's whole range: its fast
    // range, both of its ends and beyond, positive and negative, where an
    // angle one unit off changes the result.
    for (const auto* args : {&near, &c, &tiny}) {
        for (const double limit : {0.2617993877991494, 0.05, 4.0, -1.0, double(NAN)}) {
            for (const double scale : {0.13707783890401887, 0.01, 0.0139, -0.0139, -0.02, 3.0, 1e-300}) {
                out.resize(args->size());
                acos_gaussian_each(*args, limit, scale, -1.0, out);
                wrong = 0;
                for (std::size_t i = 0; i < args->size(); ++i) {
                    const double a = std::acos((*args)[i]);
                    wrong += !same(out[i], a > limit ? -1.0 : std::exp(-(a * a) / scale));
                }
                check(wrong == 0, "the Gaussian of acos equals the C library's (" + std::to_string(wrong) + " differ)");
            }
        }
    }
    // In place, as the smoothing calls it.
    std::vector<double> in_place = near;
    acos_gaussian_each(in_place, 0.2617993877991494, 0.13707783890401887, -1.0, in_place);
    out.resize(near.size());
    acos_gaussian_each(near, 0.2617993877991494, 0.13707783890401887, -1.0, out);
    wrong = 0;
    for (std::size_t i = 0; i < near.size(); ++i) wrong += !same(out[i], in_place[i]);
    check(wrong == 0, "the Gaussian of acos in place equals it into another span");
}

// An exception thrown by one piece of a parallel step reaches the calling
// thread after the step (it must not end the process), and the helpers work
// normally afterwards.
static void parallel_failure_checks() {
    bool caught = false;
    try {
        parallel_for(1000, 10, [](std::size_t i) {
            if (i == 537) throw std::bad_alloc();
        });
    } catch (const std::bad_alloc&) {
        caught = true;
    }
    check(caught, "bad_alloc inside a parallel step reaches the caller");
    std::vector<int> seen(1000, 0);
    parallel_for(seen.size(), 10, [&](std::size_t i) { seen[i] += 1; });
    std::size_t once = 0;
    for (int s : seen) once += s == 1;
    check(once == seen.size(), "every index runs exactly once after a failed step");
}

// The ordered pipeline consumes every piece once, in order, after it was
// produced and before its slot is produced into again; a failure in either
// stage reaches the caller.
static void ordered_pipeline_checks() {
    constexpr std::size_t pieces = 20000, window = 3;
    std::vector<std::size_t> slot(window, SIZE_MAX), consumed;
    ordered_pipeline(
        pieces, window, [&](std::size_t p) { slot[p % window] = p; },
        [&](std::size_t p) {
            if (slot[p % window] == p) consumed.push_back(p);
        });
    bool in_order = consumed.size() == pieces;
    for (std::size_t p = 0; in_order && p < pieces; ++p) in_order = consumed[p] == p;
    check(in_order, "every piece consumed once, in order, from its own slot");
    for (const bool in_consume : {false, true}) {
        bool caught = false;
        try {
            ordered_pipeline(
                pieces, window,
                [&](std::size_t p) {
                    if (!in_consume && p == 777) throw std::bad_alloc();
                },
                [&](std::size_t p) {
                    if (in_consume && p == 777) throw std::bad_alloc();
                });
        } catch (const std::bad_alloc&) {
            caught = true;
        }
        check(caught, "a failure in the pipeline reaches the caller");
    }
}

// The memo of powers gives std::pow's bits for arguments drawn from a small
// pool (so that they repeat and evict each other), special values included.
static void pow_memo_checks() {
    const std::vector<double> xs{1.0, 0.0, -0.0, 0.5, 2.0, 1e-300, 1e300, -3.0, INFINITY, NAN, 0.01, 0.010000000000000002};
    const std::vector<double> ys{1.1, 1.0, 0.5, -2.0, 300.0, 0.0, NAN, INFINITY};
    std::mt19937_64 draw(5);
    PowMemo memo;
    bool same = true;
    for (int i = 0; i < 20000; ++i) {
        const double x = xs[draw() % xs.size()] * (draw() % 4 == 0 ? 1.0 + (draw() % 50) * 0x1p-52 : 1.0);
        const double y = ys[draw() % ys.size()];
        same &= std::bit_cast<std::uint64_t>(memo(x, y)) == std::bit_cast<std::uint64_t>(std::pow(x, y));
    }
    check(same, "remembered powers are std::pow's");
}

// The distance searches' queue pops the least key each time, as an ordered
// multimap of the same entries does, over keys that rise as a search's do:
// equal to the last one taken, one or a few units in the last place above
// it, across binades and from subnormals to huge values, -0 with +0, and
// with stale entries dropped along the way.
static void radix_heap_checks() {
    RadixHeap heap;
    std::multimap<double, std::size_t> expected;
    std::mt19937_64 rng(11);
    const double steps[] = {0.0, 0x1p-1074, 1e-300, 1.0, 0.5, 1e-9, 3e5, 1e300};
    double last = 0.0;
    std::size_t wrong = 0, cell = 0;
    const auto push = [&](double key) {
        heap.push(key, cell);
        expected.emplace(key + 0.0, cell++);
    };
    push(-0.0);
    for (std::size_t step = 0; step < 100000; ++step) {
        if (expected.empty() || rng() % 5 < 3) {
            double key = last + steps[rng() % std::size(steps)];
            for (std::uint64_t ulps = rng() % 3; ulps > 0; --ulps) key = std::nextafter(key, INFINITY);
            push(std::isinf(key) ? last : key);
        } else {
            const HeapEntry e = heap.pop();
            const auto least = expected.begin();
            // Entries of equal keys may leave in any order.
            const auto [first, end] = expected.equal_range(least->first);
            auto found = first;
            while (found != end && found->second != e.cell) ++found;
            wrong += e.key != least->first || found == end;
            if (found != end) expected.erase(found);
            last = e.key;
        }
        if (step % 20000 == 19999) {  // drop every entry of an odd cell
            heap.retain([](const HeapEntry& e) { return e.cell % 2 == 0; });
            std::erase_if(expected, [](const auto& e) { return e.second % 2 != 0; });
        }
        wrong += heap.size() != expected.size();
    }
    for (; !expected.empty(); expected.erase(expected.begin())) wrong += heap.pop().key != expected.begin()->first;
    check(wrong == 0 && heap.empty(), "the radix heap pops the least key, also after dropping entries");
}

// The floods' queue gives what a deque gives, also while it reclaims its
// front in a run that never empties it (as across a large lake).
static void fifo_checks() {
    Fifo<std::size_t> fifo;
    std::deque<std::size_t> expected;
    std::mt19937_64 rng(7);
    std::size_t next = 0, wrong = 0;
    for (std::size_t step = 0; step < 200000; ++step) {
        // Pushes a little more often than pops, so the queue stays busy.
        if (expected.empty() || rng() % 8 < 4) {
            fifo.push(next);
            expected.push_back(next++);
        } else {
            wrong += fifo.front() != expected.front();
            wrong += fifo.pop() != expected.front();
            expected.pop_front();
        }
        wrong += fifo.empty() != expected.empty();
    }
    while (!expected.empty()) {
        wrong += fifo.pop() != expected.front();
        expected.pop_front();
    }
    check(wrong == 0 && fifo.empty(), "the queue keeps first-in first-out order while reclaiming");
}

// Framing in place and back restores the cells, frames them with the border
// value, and keeps the reserved storage.
static void framed_checks() {
    for (const auto [rows, cols] : {std::pair<std::size_t, std::size_t>{1, 1}, {3, 1}, {1, 4}, {7, 5}, {64, 3}}) {
        Buffer<double> cells;
        cells.reserve(framed_size(rows, cols));
        for (std::size_t i = 0; i < rows * cols; ++i) cells.push_back(static_cast<double>(i));
        const double* storage = cells.data();
        frame_in_place(cells, rows, cols, -1.0);
        bool framed = cells.size() == framed_size(rows, cols);
        for (std::size_t r = 0; r < rows + 2 && framed; ++r)
            for (std::size_t c = 0; c < cols + 2; ++c) {
                const bool border = r == 0 || c == 0 || r == rows + 1 || c == cols + 1;
                const double want = border ? -1.0 : static_cast<double>((r - 1) * cols + (c - 1));
                framed = framed && cells[r * (cols + 2) + c] == want;
            }
        unframe_in_place(cells, rows, cols);
        bool back = cells.size() == rows * cols && cells.data() == storage;
        for (std::size_t i = 0; i < rows * cols && back; ++i) back = cells[i] == static_cast<double>(i);
        check(framed && back, "framing in place and back, " + std::to_string(rows) + " x " + std::to_string(cols));
    }
}

// The cap set in the environment is honoured.
static void isa_cap_checks() {
    const char* cap = std::getenv("VELMORA_MAX_ISA");
    const std::string c = cap ? cap : "";
    if (c == "baseline") check(vector_isa() == VectorIsa::Baseline, "baseline cap");
    if (c == "avx2") check(vector_isa() != VectorIsa::Avx512, "avx2 cap");
}

int main() {
    isa_cap_checks();
    parallel_failure_checks();
    ordered_pipeline_checks();
    pow_memo_checks();
    from_vec_checks();
    metadata_checks();
    error_checks();
    atan_checks();
    exp_acos_checks();
    fifo_checks();
    radix_heap_checks();
    framed_checks();
    return exit_status();
}
