// The reader's one entry point, for the passes that see records as they are
// read: the run indexes the first table's heads while it is filled, and marks
// against the second tree without storing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "tree_condense/tree_file.h"
#include "tree_file/chunk_scan.h"
#include "tree_file/source_reader.h"

namespace tree_condense::detail {

// Where a scan puts what it reads. The scan asks for room only when it has a
// record to store, fills the room in file order and reports each room when it
// is full, and the last one at the end of the list.
class RecordSink {
  public:
    virtual ~RecordSink() = default;
    // Once, before any record.
    virtual void header(std::int32_t cost, std::int32_t rootNodeIdx) = 0;
    // Room for the next records: at least one slot. The scan stops filling it
    // at the terminator, or fails at the first record the table has no slot
    // for, wherever that is in the room.
    virtual std::span<Edge> room() = 0;
    // The first nFilled (at least one) slots of the room last given hold
    // records: fromIdx, toIdx and cost as read, the flags as the room had them.
    virtual void filled(std::size_t nFilled) = 0;

    // A sink that wants the line of each record's first number says so, and
    // gives, right after each room, where to put the lines of its slots.
    virtual bool wantsLines() const { return false; }
    virtual long* lines() { return nullptr; }

    // A sink whose slots may be filled from any thread, in any order, gives
    // all of them here, right after the header (empty: it takes rooms). A
    // threaded scan then stores record k at slot k, and its line, for a sink
    // that wants lines, at lines()[k] as lines() gives it right after this
    // call, and calls filled() once, with every record stored, at the end.
    virtual std::span<Edge> slots() { return {}; }
};

// What a scan read.
struct ScanResult {
    std::size_t nRecords = 0;        // edge records before the terminator
    std::size_t nParsedRecords = 0;  // of them, those the record parser took many at a time
    std::size_t nVectorRecords = 0;  // of those, the ones its vector path took
    std::size_t nChunks = 0;         // chunks a threaded scan read the file in
    // Of them, those scanned again on the joining thread: the scans on the
    // threads had not started where the chunk before ended.
    std::size_t nSerialChunks = 0;
    // Of them, those whose records the threads stored in a sink's slots().
    std::size_t nPlacedChunks = 0;
    // Of them, those read on the threads: the chunks of a regular file.
    std::size_t nThreadReadChunks = 0;
};

// Reads the header and every record up to and including the second number of
// the terminator record, handing them to sink. It reads no further than the
// byte that ends that number, so a pipe whose writer keeps it open after
// the terminator line does not hold it. A
// descriptor or stream is left positioned somewhere after the terminator.
// Throws InputError on end of file or a non-number before the terminator, a
// number out of range, or more than slotCount(nNodes) records, before handing
// on the record at fault; ReadFailure when a read fails. A failure can come
// after the sink has seen part of the file.
ScanResult scanTree(const TreeSource& source, std::int32_t nNodes, RecordSink& sink);

// Whether bytes, the first of a file, are too few to tell whether they open
// a compressor's magic, which the reader reads on for.
bool mayOpenCompressedFile(std::string_view bytes);

// Sees the slots of a table as TableSink fills them.
class TableObserver {
  public:
    virtual ~TableObserver() = default;
    // Slots [begin, end) of arEdges have just been filled; each run starts
    // where the one before ended, the first at slot 0.
    virtual void stored(const EdgeTable& arEdges, std::size_t begin, std::size_t end) = 0;
};

// Stores the records in tree's table, created with slotCount(nNodes) zero
// slots when the header arrives, and shows the observer, when given, each run
// of kObservedRun slots while they are still in the caches. Given arLines, it
// also keeps the line of each record there, slot by slot.
class TableSink final : public RecordSink {
  public:
    // 512 KiB of slots: the caches still hold them when the observer reads
    // them, and long runs keep the parser's loop and the observer's apart.
    // bench/micro_bench.cpp's reading benchmark checks it.
    static constexpr std::size_t kObservedRun = 32768;

    // nThreads: threads that may first touch the table's memory, whose page
    // faults then happen at once.
    TableSink(TreeFile& tree, std::int32_t nNodes, TableObserver* observer = nullptr,
              LargeVector<long>* arLines = nullptr, unsigned nThreads = 1)
        : tree_(tree),
          nNodes_(nNodes),
          observer_(observer),
          arLines_(arLines),
          nThreads_(nThreads) {}
    void header(std::int32_t cost, std::int32_t rootNodeIdx) override;
    std::span<Edge> room() override;
    void filled(std::size_t nFilled) override;
    bool wantsLines() const override { return arLines_ != nullptr; }
    long* lines() override { return arLines_->data() + tree_.nRecords; }
    // Without an observer, which must see the slots in order.
    std::span<Edge> slots() override;

  private:
    TreeFile& tree_;
    std::int32_t nNodes_;
    TableObserver* observer_;
    LargeVector<long>* arLines_;
    unsigned nThreads_;
};

}  // namespace tree_condense::detail
