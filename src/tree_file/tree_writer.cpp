// The tree file writer: the header, the live edges and the terminator line,
// formatted into large blocks.
#include "tree_file/tree_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "memory/memory.h"
#include "progress/progress.h"
#include "threads/task_pool.h"
#include "threads/thread_count.h"
#include "tree_condense/error.h"
#include "tree_condense/tree_file.h"
#include "tree_file/decimal.h"
#include "tree_file/descriptor.h"

namespace tree_condense {

namespace {

using detail::formatInt;

// Large enough that a write costs little beside its formatting.
constexpr std::size_t kWriteBlock = std::size_t{1} << 20;

// Destination of the writer's blocks.
class ByteSink {
  public:
    virtual ~ByteSink() = default;
    virtual void put(const char* data, std::size_t size) = 0;
    // Whether every line is to be handed over as soon as it is complete.
    virtual bool wantsLines() const { return false; }
};

// Writes the blocks to the descriptor of out itself, past stdio's buffer, so
// that nothing of a failed output is left there to be written at exit. When
// out is a regular file not opened for appending, a failed write cuts back
// what this output wrote past the file's old end, but only when it began
// writing there (as after "> file"): a tree cut short could otherwise read
// back as a complete, shorter one. One that began inside the file ("1<> file")
// wrote over bytes it cannot give back, and cutting at its start would also
// throw away what stood past them, so it is left as it is and the reason says
// that the output is incomplete. Pipes, terminals and appended files are left
// as they are.
class FileSink final : public ByteSink {
  public:
    explicit FileSink(std::FILE* out) : fd_(fileno(out)) {
        errno = 0;
        if (fd_ < 0 || std::fflush(out) != 0) fail();
        lines_ = isatty(fd_) == 1;
        const detail::OpenFile file = detail::describeOpenFile(fd_);
        if (file.type == detail::FileType::kRegular && !file.appending) {
            regular_ = true;
            start_ = lseek(fd_, 0, SEEK_CUR);
            if (start_ >= file.size) oldEnd_ = file.size;
        }
    }
    void put(const char* data, std::size_t size) override {
        if (const int error = detail::writeAll(fd_, data, size, nWritten_); error != 0) {
            errno = error;
            fail();
        }
    }
    bool wantsLines() const override { return lines_; }

    // Undoes what this output wrote as far as it can (see the class
    // comment) and says whether the output is left incomplete.
    bool cutBack() const {
        if (!regular_ || nWritten_ == 0) return false;
        if (oldEnd_ >= 0 && ftruncate(fd_, oldEnd_) == 0) {
            lseek(fd_, start_, SEEK_SET);
            return false;
        }
        return true;
    }

  private:
    [[noreturn]] void fail() const {
        const int error = errno;
        std::string reason = error != 0 ? std::strerror(error) : "output error";
        if (cutBack()) reason += " (the output is incomplete)";
        throw WriteError(ErrorKind::kWriteFailed, "write error: " + reason,
                         ErrorDetails::ofSystemError(error));
    }
    int fd_;
    bool lines_ = false;
    bool regular_ = false;  // a regular file not opened for appending
    off_t start_ = -1;      // where this output began in it
    off_t oldEnd_ = -1;     // its size then, when this output began at or past it; else -1
    std::uint64_t nWritten_ = 0;
};

class StringSink final : public ByteSink {
  public:
    void put(const char* data, std::size_t size) override { text.append(data, size); }
    std::string text;
};

// Lines of numbers formatted into blocks for a sink; a line never straddles
// blocks.
class LineBlocks {
  public:
    explicit LineBlocks(ByteSink& sink)
        : sink_(sink), block_(new char[kWriteBlock]), lines_(sink.wantsLines()) {
        out_ = block_.get();
    }
    void number(std::int32_t value) { out_ = formatInt(out_, value); }
    void blank() { *out_++ = ' '; }
    void endLine() {
        *out_++ = '\n';
        if (lines_ || out_ >= block_.get() + kWriteBlock - kMaxLine) flush();
    }
    void edge(std::int32_t fromIdx, std::int32_t toIdx, std::int32_t cost) {
        number(fromIdx);
        blank();
        number(toIdx);
        blank();
        number(cost);
        endLine();
    }
    void header(std::int32_t cost, std::int32_t rootNodeIdx) {
        number(cost);
        endLine();
        number(rootNodeIdx);
        endLine();
    }
    void terminator() {
        std::memcpy(out_, "0 0 0", 5);
        out_ += 5;
        endLine();
        flush();
    }

  private:
    static constexpr std::size_t kMaxLine = 3 * 11 + 3;  // three numbers, two blanks, a break

    void flush() {
        if (out_ == block_.get()) return;
        sink_.put(block_.get(), static_cast<std::size_t>(out_ - block_.get()));
        out_ = block_.get();
    }

    ByteSink& sink_;
    std::unique_ptr<char[]> block_;
    char* out_;
    bool lines_;
};

// Calls each(edge) for the live slots of arEdges[begin, end), in order. The
// live slots of each stretch are listed first, without a branch: after
// condensing, which slots are removed is as good as random.
template <class Each>
void forLiveEdges(const EdgeTable& arEdges, std::size_t begin, std::size_t end, Each each) {
    constexpr std::size_t kStretch = 256;
    std::uint32_t arLive[kStretch];
    for (std::size_t first = begin; first < end; first += kStretch) {
        // A no-op on the threaded writer's threads, which have no observer.
        detail::progressAt(first);
        const std::size_t last = std::min(end, first + kStretch);
        std::size_t nLive = 0;
        for (std::size_t s = first; s < last; ++s) {
            arLive[nLive] = static_cast<std::uint32_t>(s - first);
            nLive += !arEdges[s].dontExists;
        }
        for (std::size_t j = 0; j < nLive; ++j) each(arEdges[first + arLive[j]]);
    }
}

// Formats the tree into blocks for the sink.
void emitTree(ByteSink& sink, std::int32_t cost, std::int32_t rootNodeIdx,
              const EdgeTable& arEdges) {
    LineBlocks lines(sink);
    lines.header(cost, rootNodeIdx);
    forLiveEdges(arEdges, 0, arEdges.size(),
                 [&](const Edge& edge) { lines.edge(edge.fromIdx, edge.toIdx, edge.cost); });
    lines.terminator();
}

// The bytes of a line of three numbers at most.
constexpr std::size_t kMaxEdgeLine = 3 * 11 + 3;

// The live edges of arEdges[begin, end) formatted at out, one line each;
// returns the end of what was written, at most kMaxEdgeLine a slot.
char* formatEdges(char* out, const EdgeTable& arEdges, std::size_t begin, std::size_t end) {
    forLiveEdges(arEdges, begin, end, [&](const Edge& edge) {
        out = formatInt(out, edge.fromIdx);
        *out++ = ' ';
        out = formatInt(out, edge.toIdx);
        *out++ = ' ';
        out = formatInt(out, edge.cost);
        *out++ = '\n';
    });
    return out;
}

// Runs emit(sink) for a table's output under the write phase. Stopped part
// way, the output is cut back as after a failed write, or the reason says
// that it is incomplete.
template <class Emit>
void writingToFile(std::FILE* out, const EdgeTable& arEdges, Emit emit) {
    const detail::PhaseScope phase(Phase::kWrite, arEdges.size());
    FileSink sink(out);
    try {
        emit(sink);
    } catch (const WriteError&) {
        throw;  // the sink has dealt with its output
    } catch (const Error& error) {
        if (!sink.cutBack()) throw;
        throw Error(error.kind(), error.problem() + " (the output is incomplete)");
    }
}

}  // namespace

void writeTree(std::FILE* out, std::int32_t cost, std::int32_t rootNodeIdx,
               const EdgeTable& arEdges) {
    writingToFile(out, arEdges,
                  [&](FileSink& sink) { emitTree(sink, cost, rootNodeIdx, arEdges); });
}

void writeTree(std::FILE* out, std::int32_t cost, std::int32_t rootNodeIdx,
               const EdgeTable& arEdges, const RunLimits& limits) {
    detail::writeTreeThreaded(out, cost, rootNodeIdx, arEdges,
                              detail::runThreads(arEdges.size(), limits.threads));
}

namespace detail {

namespace {

// Slots a piece of the threaded writer holds: its text (at most 36 bytes a
// slot, 1.2 MiB) takes about as long to format as handing it to a thread
// costs many times over, and two a thread stay within the 4 MiB a thread may
// add to the run's memory.
constexpr std::size_t kPieceSlots = std::size_t{1} << 15;

// Pieces in flight a thread: one formatted while the one before is written.
constexpr std::size_t kPiecesPerThread = 2;

struct Piece {
    LargeBlock text;
    std::size_t size = 0;
    bool ready = false;
};

}  // namespace

void writeTreeThreaded(std::FILE* out, std::int32_t cost, std::int32_t rootNodeIdx,
                       const EdgeTable& arEdges, unsigned nThreads) {
    writingToFile(out, arEdges, [&](FileSink& sink) {
        const std::size_t nPieces = (arEdges.size() + kPieceSlots - 1) / kPieceSlots;
        if (nThreads <= 1 || nPieces <= 1 || sink.wantsLines()) {
            emitTree(sink, cost, rootNodeIdx, arEdges);
            return;
        }
        char header[2 * 12];
        char* end = formatInt(header, cost);
        *end++ = '\n';
        end = formatInt(end, rootNodeIdx);
        *end++ = '\n';
        sink.put(header, static_cast<std::size_t>(end - header));

        struct Writer {
            const EdgeTable& arEdges;
            std::vector<Piece> arPieces;
            std::mutex mutex;
            std::condition_variable formatted;
        } writer{arEdges, std::vector<Piece>(std::size_t{nThreads} * kPiecesPerThread), {}, {}};
        for (Piece& piece : writer.arPieces) piece.text = LargeBlock(kPieceSlots * kMaxEdgeLine);
        const std::size_t nSlots = writer.arPieces.size();
        // Formats piece k into its place, k mod nSlots, on a thread.
        const auto format = [](void* context, std::size_t k) {
            Writer& w = *static_cast<Writer*>(context);
            Piece& piece = w.arPieces[k % w.arPieces.size()];
            char* const text = static_cast<char*>(piece.text.data());
            const std::size_t first = k * kPieceSlots;
            const std::size_t size = static_cast<std::size_t>(
                formatEdges(text, w.arEdges, first,
                            std::min(w.arEdges.size(), first + kPieceSlots)) -
                text);
            {
                const std::lock_guard lock(w.mutex);
                piece.size = size;
                piece.ready = true;
            }
            w.formatted.notify_all();
        };
        TaskPool pool(nThreads, nSlots);
        for (std::size_t k = 0; k < std::min(nPieces, nSlots); ++k)
            pool.submit({format, &writer, k});
        for (std::size_t k = 0; k < nPieces; ++k) {
            Piece& piece = writer.arPieces[k % nSlots];
            {
                std::unique_lock lock(writer.mutex);
                writer.formatted.wait(lock, [&] { return piece.ready; });
                piece.ready = false;
            }
            // A failed write throws; the pool then finishes what it was handed
            // before the pieces go.
            sink.put(static_cast<const char*>(piece.text.data()), piece.size);
            progressTick((k + 1) * kPieceSlots);
            if (k + nSlots < nPieces) pool.submit({format, &writer, k + nSlots});
        }
        sink.put("0 0 0\n", 6);
    });
}

}  // namespace detail

void writeText(std::FILE* out, std::string_view text) {
    FileSink sink(out);
    sink.put(text.data(), text.size());
}

std::string formatTree(std::int32_t cost, std::int32_t rootNodeIdx, const EdgeTable& arEdges) {
    const detail::PhaseScope phase(Phase::kWrite, arEdges.size());
    StringSink sink;
    emitTree(sink, cost, rootNodeIdx, arEdges);
    return std::move(sink.text);
}

namespace detail {

struct TreeWriter::Parts {
    explicit Parts(std::FILE* out) : sink(out), lines(sink) {}
    FileSink sink;
    LineBlocks lines;
};

TreeWriter::TreeWriter(std::FILE* out, std::int32_t cost, std::int32_t rootNodeIdx)
    : parts_(std::make_unique<Parts>(out)) {
    parts_->lines.header(cost, rootNodeIdx);
}

TreeWriter::~TreeWriter() = default;

void TreeWriter::edge(std::int32_t fromIdx, std::int32_t toIdx, std::int32_t cost) {
    parts_->lines.edge(fromIdx, toIdx, cost);
}

void TreeWriter::finish() { parts_->lines.terminator(); }

bool TreeWriter::abandon() { return parts_->sink.cutBack(); }

}  // namespace detail

}  // namespace tree_condense
