// The Tree that Python holds: an edge table shared by Python objects, the
// lock that lets the passes run on it without the GIL, its numpy views and
// the tables built from numpy arrays.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "tree_condense/tree_file.h"

namespace tree_condense::python {

namespace py = pybind11;

// A tree file's header and table, owned by one Python object. The slots never
// move or change in number once the object exists, so a numpy view of them is
// valid for as long as the object lives; only condense changes their values,
// and it holds mutex exclusively while it does. Whatever reads the table
// without the GIL holds mutex shared. Every wait for mutex happens with the
// GIL released, so a thread that holds mutex can always take the GIL again.
struct Tree {
    TreeFile file;
    mutable std::shared_mutex mutex;
};

// Takes lock (a deferred std::shared_lock or std::unique_lock) with the GIL
// released.
template <class Lock>
void lockWithoutGil(Lock& lock) {
    py::gil_scoped_release release;
    lock.lock();
}

// The numpy dtype of Edge: from, to, cost, removed, marked at Edge's own
// offsets, 16 bytes a row.
py::dtype edgeDtype();

// A read-only view of tree's slots, no copy, whose base is tree: the view
// keeps the Tree alive.
py::array edgeView(py::object tree);

// A new array of the slots of tree that are not removed, in slot order.
py::array liveEdges(const Tree& tree);

// A copy of tree, taken under its lock.
std::unique_ptr<Tree> copyTree(const Tree& tree);

// The table of from_arrays: the three arrays copied into the first slots of
// a table for nodes (len(from_) + 1 when nodes is None), zero edges after.
std::unique_ptr<Tree> treeFromArrays(py::handle cost, py::handle root, py::handle arFrom,
                                     py::handle arTo, py::handle arCost, py::handle nodes);

// The table of from_edges: rows of edgeDtype() copied, flags included.
std::unique_ptr<Tree> treeFromEdges(py::handle cost, py::handle root, py::handle arEdges,
                                    py::handle nodes);

// A Tree from what Tree.__reduce_ex__ pickles: the header, the records and
// the table's bytes (16 a slot, the rows of edgeDtype()), copied.
std::unique_ptr<Tree> treeFromTable(std::int32_t cost, std::int32_t root, std::size_t nRecords,
                                    const py::buffer& table);

// The number of slots of tree that are not removed: len(tree).
std::size_t liveCount(const Tree& tree);

// Tree == Tree: the same header, records and number of slots, and slot by
// slot the same removed flag and, in live slots, the same edge and mark.
bool sameContents(const Tree& first, const Tree& second);

// iter(tree): the live slots in slot order as (from, to, cost), copied a
// chunk at a time under the Tree's lock.
class LiveEdgeIterator {
  public:
    explicit LiveEdgeIterator(py::object tree) : tree_(std::move(tree)) {}
    py::tuple next();

  private:
    py::object tree_;
    std::size_t nextSlot_ = 0;
    std::vector<Edge> chunk_;
    std::size_t position_ = 0;
};

// Arguments as the library takes them, each with a TypeError for a value of
// the wrong type and a ValueError for one out of range, naming the argument.
std::int32_t int32Arg(py::handle value, const char* name);
std::int32_t nodesArg(py::handle value, const char* name);
// threads=: None or 0 for the library's count, else the count asked for.
unsigned threadsArg(py::handle value);
// A str, bytes or os.PathLike, encoded as the file system wants it.
std::string pathArg(py::handle value, const char* name);
bool isPathLike(py::handle value);

}  // namespace tree_condense::python
