/*
 * Converts between Python values and the trees this module works on: it checks arguments, builds
 * trees from columns, edge arrays or a pickled table, and hands edges back as numpy arrays, counts
 * or tuples. The builders parse and validate with the GIL held, then drop it for the bulk copy
 * into the new tree's slot table. Readers of an existing tree mostly take its mutex shared, and
 * wait for it without the GIL, so that a thread holding the mutex can still get the GIL. The dtype
 * that describes one slot ties both directions together, since rows are copied by its byte
 * offsets.
 */
#include "tree_object.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace tree_condense::python {

namespace {

std::string typeName(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// value as a Python integer (anything with __index__, as numpy's integers
// have), or empty when it does not fit in a long long.
std::optional<long long> integerArg(py::handle value, const char* name) {
    // Checked first so that a float or a string gets an error naming the argument; PyNumber_Index
    // would raise one that does not.
    if (!PyIndex_Check(value.ptr())) {
        throw py::type_error(std::string(name) + " must be an integer, not " + typeName(value));
    }
    const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!number) throw py::error_already_set();
    int overflow = 0;
    const long long result = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    // An integer too large for long long sets overflow to 1 or -1 without raising, so callers get
    // an empty result and can word their own range error.
    if (overflow != 0) return std::nullopt;
    return result;
}

// A one-dimensional array of int32 in native byte order, of any stride (a
// column of Tree.edges is one), holding the values of value: value itself
// when it is one, a converted copy when it holds other integers that all fit.
struct Int32Column {
    // Owns the reference that keeps data valid, so a column must outlive every use of at() and be
    // destroyed with the GIL held.
    py::array array;
    const unsigned char* data = nullptr;
    py::ssize_t stride = 0;
    std::size_t size = 0;

    // Steps by stride bytes and copies with memcpy, because a column inside wider rows need not be
    // aligned. With a stride of 16, element 2 is read at byte 32. The index is cast to signed
    // first so that the negative stride of a reversed array also works.
    std::int32_t at(std::size_t i) const {
        std::int32_t value;
        std::memcpy(&value, data + static_cast<py::ssize_t>(i) * stride, sizeof(value));
        return value;
    }
};

// Accepts whatever numpy can turn into an array, then checks kind, shape and range in that order,
// so that data and stride are only set for a one-dimensional int32 array.
Int32Column int32Column(py::handle value, const char* name) {
    Int32Column column;
    column.array = py::array::ensure(value);
    if (!column.array) {
        throw py::type_error(std::string(name) + " must be an array of integers, not " +
                             typeName(value));
    }
    // A reference, so the conversion below replaces the array the column owns, not a local copy of
    // it.
    py::array& array = column.array;
    column.size = static_cast<std::size_t>(array.size());
    // An empty array has no values to convert, whatever its dtype: a plain []
    // comes in as float64.
    const char kind = array.dtype().kind();
    if (column.size > 0 && kind != 'i' && kind != 'u') {
        throw py::type_error(std::string(name) + " must hold integers, not " +
                             py::str(array.dtype()).cast<std::string>());
    }
    if (array.ndim() != 1) {
        throw py::value_error(std::string(name) + " must be one-dimensional, not " +
                              std::to_string(array.ndim()) + "-dimensional");
    }
    // Comes after the dimension check, so an empty two-dimensional array is still refused. data
    // stays null here, which is fine as long as callers bound their loops by size.
    if (column.size == 0) return column;
    if (!array.dtype().equal(py::dtype::of<std::int32_t>())) {
        // If the smallest and the largest value fit, every value between them does, so astype
        // cannot wrap. A uint32 column whose maximum is 3000000000 is refused, while an int64
        // column from 1 to 2147483647 is converted.
        for (const char* bound : {"min", "max"}) {
            const py::object extreme = array.attr(bound)();
            const std::optional<long long> extremeValue = integerArg(extreme, name);
            if (!extremeValue || *extremeValue < INT32_MIN || *extremeValue > INT32_MAX) {
                throw py::value_error(std::string(name) + " holds " +
                                      py::str(extreme).cast<std::string>() +
                                      ", outside the 32-bit signed range");
            }
        }
        array = array.attr("astype")(py::dtype::of<std::int32_t>());
    }
    // Read only after the possible conversion, which puts the values in a new buffer with its own
    // stride.
    column.data = static_cast<const unsigned char*>(array.data());
    column.stride = array.strides(0);
    return column;
}

// The slots of a table for nodes that n rows fill; nodes None asks for just
// enough.
std::size_t slotsFor(std::size_t nRows, py::handle nodes) {
    if (nodes.is_none()) {
        // The largest number of rows accepted without nodes is 2147483646, one less than the
        // largest node count.
        if (nRows > static_cast<std::size_t>(INT32_MAX) - 1) {
            throw py::value_error(std::to_string(nRows) +
                                  " edges are more than a table for 2147483647 nodes holds");
        }
        return nRows;
    }
    const std::int32_t nNodes = nodesArg(nodes, "nodes");
    const std::size_t nSlots = slotCount(nNodes);
    // Callers fill the first nRows slots without another check, so the result must never be
    // smaller than nRows.
    if (nRows > nSlots) {
        throw py::value_error(std::to_string(nRows) +
                              " edges do not fit in a table for nodes=" + std::to_string(nNodes) +
                              ", which has " + std::to_string(nSlots) + " slots");
    }
    return nSlots;
}

// Fills arEdges with nSlots slots, the first nRows copied from rows of
// edgeDtype() at in, without the GIL; the caller keeps in alive.
void copyRows(const unsigned char* in, std::size_t nRows, std::size_t nSlots, EdgeTable& arEdges) {
    py::gil_scoped_release release;
    arEdges.resize(nSlots);
    for (std::size_t i = 0; i < nRows; ++i, in += sizeof(Edge)) {
        Edge& edge = arEdges[i];
        std::memcpy(&edge.fromIdx, in + offsetof(Edge, fromIdx), sizeof(edge.fromIdx));
        std::memcpy(&edge.toIdx, in + offsetof(Edge, toIdx), sizeof(edge.toIdx));
        std::memcpy(&edge.cost, in + offsetof(Edge, cost), sizeof(edge.cost));
        // Any byte but 0 is true, as numpy reads a bool; the table holds
        // only true and false.
        edge.dontExists = in[offsetof(Edge, dontExists)] != 0;
        edge.canCondenzate = in[offsetof(Edge, canCondenzate)] != 0;
    }
}

}  // namespace

std::int32_t int32Arg(py::handle value, const char* name) {
    const std::optional<long long> result = integerArg(value, name);
    // The empty result is tested first, since dereferencing it would be undefined. 2147483648 fits
    // a long long and fails the comparison; 2 to the power 100 fails the first test.
    if (!result || *result < INT32_MIN || *result > INT32_MAX) {
        throw py::value_error(std::string(name) + " must lie in the 32-bit signed range, not " +
                              py::str(value).cast<std::string>());
    }
    return static_cast<std::int32_t>(*result);
}

unsigned threadsArg(py::handle value) {
    // None and 0 both come out as 0, so callers cannot tell them apart.
    if (value.is_none()) return 0;
    // True would read as one thread.
    if (PyBool_Check(value.ptr())) {
        throw py::type_error("threads must be an integer or None, not bool");
    }
    const std::optional<long long> result = integerArg(value, "threads");
    if (!result || *result < 0 || *result > UINT32_MAX) {
        throw py::value_error("threads must be None or from 0 to 4294967295, not " +
                              py::str(value).cast<std::string>());
    }
    return static_cast<unsigned>(*result);
}

std::int32_t nodesArg(py::handle value, const char* name) {
    const std::optional<long long> result = integerArg(value, name);
    if (result && *result < 0) {
        throw py::value_error(std::string(name) + " must not be negative, not " +
                              std::to_string(*result));
    }
    if (!result || *result > INT32_MAX) {
        throw py::value_error(std::string(name) + " must be at most 2147483647, not " +
                              py::str(value).cast<std::string>());
    }
    return static_cast<std::int32_t>(*result);
}

bool isPathLike(py::handle value) {
    // Looks for __fspath__ on the type, not the instance, which is also where Python's own path
    // protocol looks it up.
    return PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
           py::hasattr(py::type::handle_of(value), "__fspath__");
}

std::string pathArg(py::handle value, const char* name) {
    if (!isPathLike(value)) {
        throw py::type_error(std::string(name) + " must be a str, bytes or os.PathLike, not " +
                             typeName(value));
    }
    // Refuses a path with a null byte, which open() would cut short.
    PyObject* encoded = nullptr;
    // Encodes a str with the file system encoding and stores a new reference in encoded. The steal
    // below takes that reference over and drops it once the bytes are in the string.
    if (PyUnicode_FSConverter(value.ptr(), &encoded) == 0) throw py::error_already_set();
    return std::string(py::reinterpret_steal<py::bytes>(encoded));
}

py::dtype edgeDtype() {
    static_assert(sizeof(Edge) == 16, "the dtype's itemsize is Edge's size");
    static_assert(offsetof(Edge, fromIdx) == 0 && offsetof(Edge, toIdx) == 4 &&
                      offsetof(Edge, cost) == 8 && offsetof(Edge, dontExists) == 12 &&
                      offsetof(Edge, canCondenzate) == 13,
                  "the dtype's offsets are Edge's");
    static_assert(sizeof(bool) == 1, "numpy's bool is one byte");
    // Built once, under the GIL, and kept for the life of the process.
    static const auto* dtype = [] {
        const py::dtype int32 = py::dtype::of<std::int32_t>();
        const py::dtype boolean = py::dtype::of<bool>();
        py::list names;
        py::list formats;
        py::list offsets;
        const auto field = [&](const char* name, const py::dtype& format, std::size_t offset) {
            names.append(name);
            formats.append(format);
            offsets.append(offset);
        };
        field("from", int32, offsetof(Edge, fromIdx));
        field("to", int32, offsetof(Edge, toIdx));
        field("cost", int32, offsetof(Edge, cost));
        field("removed", boolean, offsetof(Edge, dontExists));
        field("marked", boolean, offsetof(Edge, canCondenzate));
        // Offsets and item size are given explicitly so that numpy keeps the two bytes after
        // marked, 14 and 15, as unnamed padding and steps 16 bytes a row.
        return new py::dtype(names, formats, offsets, static_cast<py::ssize_t>(sizeof(Edge)));
    }();
    return *dtype;
}

py::array edgeView(py::object treeObject) {
    const EdgeTable& arEdges = treeObject.cast<const Tree&>().file.arEdges;
    // Passing treeObject as the base makes numpy point into the table without copying it, and
    // keeps the tree alive for as long as the view exists.
    py::array view(edgeDtype(), {static_cast<py::ssize_t>(arEdges.size())},
                   {static_cast<py::ssize_t>(sizeof(Edge))}, arEdges.data(), treeObject);
    // Writes through the view would race with a pass running without the GIL,
    // and could put bytes other than 0 and 1 into the flags.
    view.attr("setflags")(py::arg("write") = false);
    return view;
}

// Counts first, then allocates exactly that many rows and fills them in slot order. One shared
// lock spans both passes: if a flag changed between them, the copy could run past the end of the
// array or leave rows unfilled.
py::array liveEdges(const Tree& tree) {
    std::shared_lock lock(tree.mutex, std::defer_lock);
    // The lock is created deferred and taken here because the GIL must be held again afterwards,
    // to allocate the array.
    lockWithoutGil(lock);
    const EdgeTable& arEdges = tree.file.arEdges;
    const auto nLive = static_cast<py::ssize_t>(std::count_if(
        arEdges.begin(), arEdges.end(), [](const Edge& edge) { return !edge.dontExists; }));
    py::array live(edgeDtype(), std::vector<py::ssize_t>{nLive}, std::vector<py::ssize_t>{});
    auto* out = static_cast<unsigned char*>(live.mutable_data());
    {
        // Only plain memory is touched in this block; the GIL is back before live is returned.
        py::gil_scoped_release release;
        for (const Edge& edge : arEdges) {
            if (edge.dontExists) continue;
            std::memcpy(out, &edge, sizeof(Edge));
            out += sizeof(Edge);
        }
    }
    return live;
}

// Copies the file contents alone, so the new tree has its own mutex and shares no slots with the
// old one.
std::unique_ptr<Tree> copyTree(const Tree& tree) {
    auto copy = std::make_unique<Tree>();
    {
        py::gil_scoped_release release;
        // Declared after the GIL release, so the wait happens without the GIL and, as destructors
        // run in reverse, the mutex is freed before the GIL is taken back. The other order could
        // deadlock with a thread that holds one and waits for the other.
        std::shared_lock lock(tree.mutex);
        copy->file = tree.file;
    }
    return copy;
}

std::unique_ptr<Tree> treeFromArrays(py::handle cost, py::handle root, py::handle arFrom,
                                     py::handle arTo, py::handle arCost, py::handle nodes) {
    auto tree = std::make_unique<Tree>();
    tree->file.cost = int32Arg(cost, "cost");
    tree->file.rootNodeIdx = int32Arg(root, "root");
    if (arTo.is_none() && arCost.is_none() && !arFrom.is_none()) {
        // One table of columns: a dict, a DataFrame, a structured array such
        // as tree.edges, each column by the name Tree.edges gives it.
        if (!py::hasattr(arFrom, "__getitem__") || PyUnicode_Check(arFrom.ptr()) ||
            PyBytes_Check(arFrom.ptr())) {
            throw py::type_error(
                "from_ must be an array of integers, or a table of columns from, "
                "to and cost, not " +
                typeName(arFrom));
        }
        const py::object table = py::reinterpret_borrow<py::object>(arFrom);
        py::object columns[3];
        const char* const names[3] = {"from", "to", "cost"};
        for (int k = 0; k < 3; ++k) {
            try {
                columns[k] = table[names[k]];
            } catch (py::error_already_set& error) {
                // The ways containers report a missing name: KeyError from a dict, ValueError from
                // a structured array, IndexError from a plain array, TypeError from a list.
                // Anything else, such as KeyboardInterrupt, passes through unchanged.
                if (!error.matches(PyExc_KeyError) && !error.matches(PyExc_ValueError) &&
                    !error.matches(PyExc_IndexError) && !error.matches(PyExc_TypeError)) {
                    throw;
                }
                throw py::value_error(std::string("the table passed as from_ has no column '") +
                                      names[k] + "'; it needs columns from, to and cost");
            }
        }
        // Goes through the same checks as separate arrays. columns owns the references, so the
        // handles stay valid during the call.
        std::unique_ptr<Tree> built =
            treeFromArrays(cost, root, columns[0], columns[1], columns[2], nodes);
        return built;
    }
    if (arTo.is_none() || arCost.is_none()) {
        throw py::type_error(
            "from_arrays takes from_, to and edge_cost, or one table of columns "
            "from, to and cost");
    }
    const Int32Column from = int32Column(arFrom, "from_");
    const Int32Column to = int32Column(arTo, "to");
    const Int32Column edgeCost = int32Column(arCost, "edge_cost");
    // The fill loop uses from.size for all three columns, so a shorter one would be read past its
    // end.
    if (to.size != from.size || edgeCost.size != from.size) {
        throw py::value_error("from_, to and edge_cost must have the same length, not " +
                              std::to_string(from.size) + ", " + std::to_string(to.size) + " and " +
                              std::to_string(edgeCost.size));
    }
    // With three edges and nodes None this gives three slots; with nodes given, the table may have
    // more slots than nRecords.
    const std::size_t nSlots = slotsFor(from.size, nodes);
    tree->file.nRecords = from.size;
    // The columns hold their arrays, and numpy resizes no array that is
    // referenced, so the data stays where it is without the GIL.
    {
        py::gil_scoped_release release;
        EdgeTable& arEdges = tree->file.arEdges;
        arEdges.resize(nSlots);
        // Sets only the ends and the cost; both flags, and all slots past the last edge, keep the
        // values resize gave them.
        for (std::size_t i = 0; i < from.size; ++i) {
            arEdges[i].fromIdx = from.at(i);
            arEdges[i].toIdx = to.at(i);
            arEdges[i].cost = edgeCost.at(i);
        }
    }
    return tree;
}

std::unique_ptr<Tree> treeFromEdges(py::handle cost, py::handle root, py::handle arEdgesIn,
                                    py::handle nodes) {
    auto tree = std::make_unique<Tree>();
    tree->file.cost = int32Arg(cost, "cost");
    tree->file.rootNodeIdx = int32Arg(root, "root");
    const py::array rows = py::array::ensure(arEdgesIn);
    // The dtype must match exactly, because copyRows reads each field at a fixed offset without
    // looking at the array's own layout.
    if (!rows || !rows.dtype().equal(edgeDtype())) {
        throw py::type_error(
            "edges must be an array of tree_condense.EDGE_DTYPE, not " +
            (rows ? py::str(rows.dtype()).cast<std::string>() : typeName(arEdgesIn)));
    }
    if (rows.ndim() != 1) {
        throw py::value_error("edges must be one-dimensional, not " + std::to_string(rows.ndim()) +
                              "-dimensional");
    }
    // copyRows advances 16 bytes a row, so a slice such as edges[::2] would yield the skipped
    // rows.
    if ((rows.flags() & py::array::c_style) == 0) {
        throw py::value_error("edges is not contiguous; pass numpy.ascontiguousarray(edges)");
    }
    const auto nRows = static_cast<std::size_t>(rows.size());
    const std::size_t nSlots = slotsFor(nRows, nodes);
    tree->file.nRecords = nRows;
    copyRows(static_cast<const unsigned char*>(rows.data()), nRows, nSlots, tree->file.arEdges);
    return tree;
}

std::unique_ptr<Tree> treeFromTable(std::int32_t cost, std::int32_t root, std::size_t nRecords,
                                    const py::buffer& table) {
    const py::buffer_info info = table.request();
    const auto nBytes = static_cast<std::size_t>(info.size * info.itemsize);
    if (!PyBuffer_IsContiguous(info.view(), 'C')) {
        throw py::value_error("a pickled Tree's table must be contiguous");
    }
    // A table of 48 bytes is three slots, so up to three records pass; a fourth record, or 50
    // bytes, is refused.
    if (nBytes % sizeof(Edge) != 0 || nRecords > nBytes / sizeof(Edge)) {
        throw py::value_error("a pickled Tree's table holds " + std::to_string(nBytes) +
                              " bytes, not 16 a slot for at least its records");
    }
    auto tree = std::make_unique<Tree>();
    tree->file.cost = cost;
    tree->file.rootNodeIdx = root;
    tree->file.nRecords = nRecords;
    const std::size_t nSlots = nBytes / sizeof(Edge);
    // Passes the slot count as the row count too, so slots beyond nRecords are restored along with
    // their flags.
    copyRows(static_cast<const unsigned char*>(info.ptr), nSlots, nSlots, tree->file.arEdges);
    return tree;
}

}  // namespace tree_condense::python

namespace tree_condense::python {

std::size_t liveCount(const Tree& tree) {
    py::gil_scoped_release release;
    std::shared_lock lock(tree.mutex);
    const EdgeTable& arEdges = tree.file.arEdges;
    return static_cast<std::size_t>(std::count_if(
        arEdges.begin(), arEdges.end(), [](const Edge& edge) { return !edge.dontExists; }));
}

// Compares slot by slot, so two trees with the same live edges in different slots are not equal.
bool sameContents(const Tree& first, const Tree& second) {
    // More than a shortcut: without it, one thread would lock the same mutex twice.
    if (&first == &second) return true;
    py::gil_scoped_release release;
    std::shared_lock firstLock(first.mutex, std::defer_lock);
    std::shared_lock secondLock(second.mutex, std::defer_lock);
    // Takes both locks with deadlock avoidance, so comparing a with b in one thread and b with a
    // in another cannot block forever.
    std::lock(firstLock, secondLock);
    const TreeFile& a = first.file;
    const TreeFile& b = second.file;
    if (a.cost != b.cost || a.rootNodeIdx != b.rootNodeIdx || a.nRecords != b.nRecords ||
        a.arEdges.size() != b.arEdges.size()) {
        return false;
    }
    // A removed slot's other values are unspecified, so they are not compared.
    return std::equal(
        a.arEdges.begin(), a.arEdges.end(), b.arEdges.begin(), [](const Edge& x, const Edge& y) {
            if (x.dontExists != y.dontExists) return false;
            return x.dontExists || (x.fromIdx == y.fromIdx && x.toIdx == y.toIdx &&
                                    x.cost == y.cost && x.canCondenzate == y.canCondenzate);
        });
}

py::tuple LiveEdgeIterator::next() {
    // True on the first call and whenever the chunk is used up. nextSlot_ carries over between
    // refills, so each one resumes where the last stopped; with 5000 live edges the chunks hold
    // 4096 and 904, and the next refill finds nothing.
    if (position_ == chunk_.size()) {
        chunk_.clear();
        position_ = 0;
        // The cast works on a Python object, so it comes before the GIL is released.
        const Tree& tree = tree_.cast<const Tree&>();
        py::gil_scoped_release release;
        std::shared_lock lock(tree.mutex);
        const EdgeTable& arEdges = tree.file.arEdges;
        // A chunk at a time under the lock, so that a condense running in
        // another thread is never seen part way within a chunk, and the
        // lock is not taken for every edge.
        constexpr std::size_t kChunk = 4096;
        while (nextSlot_ < arEdges.size() && chunk_.size() < kChunk) {
            const Edge& edge = arEdges[nextSlot_++];
            // Only live edges count towards the limit, so a long run of removed slots cannot leave
            // the chunk empty before the table ends.
            if (!edge.dontExists) chunk_.push_back(edge);
        }
    }
    // An empty chunk after a refill therefore means the end. By now the block above has freed the
    // lock and taken the GIL back, which raising and building the tuple both need.
    if (chunk_.empty()) throw py::stop_iteration();
    const Edge& edge = chunk_[position_++];
    return py::make_tuple(edge.fromIdx, edge.toIdx, edge.cost);
}

}  // namespace tree_condense::python
