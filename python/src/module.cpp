// tree_condense._core: the library's run, passes, reader, writer and check
// for Python. The package's __init__.py re-exports all of it; the signatures
// and docstrings here are what help() shows, and tree_condense/__init__.pyi
// gives the same signatures to type checkers.
#include <fcntl.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "errors.h"
#include "tree_condense/condense.h"
#include "tree_condense/error.h"
#include "tree_condense/pass_stats.h"
#include "tree_condense/progress.h"
#include "tree_condense/run.h"
#include "tree_condense/run_limits.h"
#include "tree_condense/tree_check.h"
#include "tree_condense/tree_file.h"
#include "tree_object.h"

namespace tree_condense::python {

namespace {

// The observer of a call from Python, on the thread that made it: at each
// report it takes the GIL, lets Python handle a pending signal (Ctrl-C raises
// KeyboardInterrupt there, in the main thread) and calls progress(phase,
// done, total) when given. An exception from either stops the run; the call
// then raises it (raisePending) instead of the library's stop.
class PythonProgress final : public ProgressObserver {
  public:
    // Runs with the GIL held, before the call's body starts, so a bad progress argument raises
    // TypeError before any file is touched. None passes the check and means no callback, though
    // signals are still looked for. The borrowed handle is turned into an owning object, which
    // keeps the callback alive for as long as the observer exists.
    explicit PythonProgress(py::handle callback)
        : callback_(py::reinterpret_borrow<py::object>(callback)) {
        if (!callback_.is_none() && !PyCallable_Check(callback_.ptr())) {
            throw py::type_error(std::string("progress must be callable, not ") +
                                 Py_TYPE(callback_.ptr())->tp_name);
        }
    }

    // Returning false asks the library to stop, returning true lets it go on. The library may call
    // this while the GIL is released, and gil_scoped_acquire also copes with a thread that holds
    // it already. The lock is taken outside the try block, so it is still held in the handler,
    // where a Python exception is moved.
    bool onProgress(const Progress& progress) override {
        py::gil_scoped_acquire gil;
        try {
            // A nonzero result means a signal handler raised and Python's error indicator is set;
            // error_already_set takes the exception out of the indicator and carries it as a C++
            // one. Off the main thread CPython runs no handlers here and the call returns 0.
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            if (!callback_.is_none()) {
                // What the callback returns is ignored: it can stop the run by raising, not by
                // returning False.
                callback_(phaseName(progress.phase), progress.done, progress.total);
            }
        } catch (py::error_already_set& error) {
            // The exception is parked here instead of being thrown through the library's own
            // frames. The library sees just the false below, and observed raises the parked
            // exception once the run has unwound.
            pending_ = std::move(error);
            return false;
        }
        return true;
    }

    // With the GIL held, after the run: raises what stopped it, if anything did.
    void raisePending() {
        // With nothing pending this does nothing, so observed can call it after success and after
        // an Error alike.
        if (!pending_) return;
        // The exception is moved to a local and the optional emptied before the throw, so the
        // observer no longer holds it while the stack unwinds and a second call would not raise it
        // again.
        py::error_already_set error = std::move(*pending_);
        pending_.reset();
        throw error;
    }

  private:
    py::object callback_;
    // Optional because error_already_set has no empty state: its default constructor expects a
    // Python error to be set at that moment.
    std::optional<py::error_already_set> pending_;
};

// body() with its library calls reporting to a PythonProgress for progress.
template <class Body>
auto observed(py::handle progress, Body body) -> decltype(body()) {
    // The order of these two declarations matters. The scope is given the observer's address, and
    // locals are destroyed in reverse, so the scope ends before the observer it points to.
    PythonProgress observer(progress);
    const ProgressScope scope(&observer);
    try {
        // A void body has no value to keep while raisePending runs, so the two kinds of body need
        // separate branches; without if constexpr, the declaration of result would not compile for
        // void.
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            observer.raisePending();
        } else {
            auto result = body();
            // Should the body come back normally although a report failed, as might happen at a
            // last report, the pending exception still wins and the result is dropped. A
            // KeyboardInterrupt is therefore not lost because the work happened to finish.
            observer.raisePending();
            return result;
        }
    } catch (const Error&) {
        // Leaving the body has destroyed its gil_scoped_release, so the GIL is held again here. If
        // the callback or a signal caused the stop, its exception replaces the library's Error;
        // otherwise raisePending returns and the Error goes on unchanged. Python exceptions thrown
        // by the body itself, such as the one from copyHeedingCtrlC, are not Errors and pass this
        // handler by.
        observer.raisePending();
        throw;
    }
}

// The paths the last call on this thread that took threads= went, for the
// package's tests (_core._last_threads).
thread_local PassStats lastStats;

// RunLimits asking for threads threads; lastStats cleared for the call.
RunLimits threadLimits(unsigned threads) {
    // The reset comes before the run, so a call that fails early does not leave the figures of the
    // call before it. Callers pass &lastStats to the library, an address taken on the calling
    // thread, so it names that thread's object even when another thread writes through it.
    lastStats = PassStats{};
    RunLimits limits;
    limits.threads = threads;
    return limits;
}

// Moves the table into a new Tree without copying it. A Tree also contains a mutex, which can be
// neither copied nor moved, so the object is built on the heap and passed around by pointer;
// pybind11 then takes over that pointer as the holder of the Python object.
std::unique_ptr<Tree> adopt(TreeFile file) {
    auto tree = std::make_unique<Tree>();
    tree->file = std::move(file);
    return tree;
}

// A tree file's contents held by a Python object: a str (as UTF-8), or
// anything with the buffer protocol (bytes, bytearray, memoryview, a numpy
// array of bytes). The object is held, so text stays valid without the GIL.
struct TreeText {
    // Keeps alive the Python object whose memory text points into. Copying or dropping it changes
    // a reference count, so a TreeText must be made and destroyed with the GIL held, while text
    // alone may be read without it.
    py::object owner;
    // Set for buffer objects and empty for a str. As long as it exists the buffer export stays
    // open, so a bytearray, for example, refuses to be resized and text cannot be left pointing at
    // freed memory.
    std::optional<py::buffer_info> buffer;
    std::string_view text;
    std::string name;  // what messages name instead of a path
};

// Two names travel separately: name is the Python argument, used in the TypeError and ValueError
// raised here, while shownAs is what the library's messages later give in place of a path. A str
// goes through its UTF-8 form and anything else through the buffer protocol, in neither case
// copying a buffer's bytes.
TreeText textArg(py::handle value, const char* name, std::string shownAs) {
    TreeText result;
    result.owner = py::reinterpret_borrow<py::object>(value);
    result.name = std::move(shownAs);
    if (PyUnicode_Check(value.ptr())) {
        Py_ssize_t size = 0;
        // Kept by the str itself for as long as it lives.
        const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
        // Null means the str has no UTF-8 form, as when it contains a lone surrogate. Python has
        // set the exception already, so it is just passed on.
        if (data == nullptr) throw py::error_already_set();
        result.text = std::string_view(data, static_cast<std::size_t>(size));
        return result;
    }
    // Asked before request() so that an unsuitable object gets a message naming the argument and
    // its type, rather than the general one of the buffer protocol.
    if (!PyObject_CheckBuffer(value.ptr())) {
        throw py::type_error(std::string(name) + " must be a str or a bytes-like object, not " +
                             Py_TYPE(value.ptr())->tp_name);
    }
    result.buffer = py::reinterpret_borrow<py::buffer>(value).request();
    const py::buffer_info& info = *result.buffer;
    // request() also accepts strided buffers, but text is one unbroken run of bytes. A memoryview
    // sliced with [::2], for instance, has gaps between its items and is refused here instead of
    // being read with the skipped bytes included.
    if (!PyBuffer_IsContiguous(info.view(), 'C')) {
        throw py::value_error(std::string(name) + " must be a contiguous buffer");
    }
    // size counts items, not bytes, hence the product: a buffer of 3 four-byte items gives a text
    // of 12 bytes. The item type is not looked at; the raw bytes are taken as the file's contents.
    result.text = std::string_view(static_cast<const char*>(info.ptr),
                                   static_cast<std::size_t>(info.size * info.itemsize));
    return result;
}

// A file object's contents, read whole with read(): bytes from a binary
// file, a str from a text file. Messages name the file by its name
// attribute, or by the argument's name in angle brackets.
TreeText fileObjectText(py::handle file, const char* name) {
    std::string shownAs = std::string("<") + name + ">";
    if (py::hasattr(file, "name")) {
        const py::object fileName = file.attr("name");
        // The name may be something other than a str: a file opened from a descriptor has that
        // integer as its name. The bracketed form is kept then.
        if (PyUnicode_Check(fileName.ptr())) shownAs = fileName.cast<std::string>();
    }
    // read() may return anything, and textArg does the type check. If it returns None, say, the
    // TypeError speaks of the argument and of NoneType. The local data may go away afterwards
    // because the TreeText holds its own reference.
    const py::object data = file.attr("read")();
    return textArg(data, name, std::move(shownAs));
}

// The path test comes first, so a str, bytes or os.PathLike that also happens to have a read
// attribute counts as a path and not as a file object.
bool isFileObject(py::handle value) { return !isPathLike(value) && py::hasattr(value, "read"); }

// Looks at the kind of the argument without opening or reading it. Callers run it for their
// sources before they consume one, so a wrong second argument is reported while a file object
// given as first is still unread.
void requireSource(py::handle value, const char* name) {
    if (!isPathLike(value) && !isFileObject(value)) {
        throw py::type_error(std::string(name) +
                             " must be a path (str, bytes, os.PathLike) or a file object with "
                             "a read method, not " +
                             Py_TYPE(value.ptr())->tp_name);
    }
}

// The contents of a source given as a path or a file object: a path is
// read with Python's open, whose OSError names it.
TreeText sourceText(py::handle value, const char* name) {
    // Reached from condenseFilesOf when at least one of the two sources is a file object. The
    // other may be a path, and it is then loaded here too, so that both end up as texts for the
    // same run.
    if (isFileObject(value)) return fileObjectText(value, name);
    const py::object file = py::module_::import("builtins").attr("open")(value, "rb");
    // The TreeText owns the bytes that read() returned, not the file, so closing the file on the
    // next line leaves text valid. The path is converted a second time by pathArg to give the name
    // shown in messages.
    TreeText text = textArg(file.attr("read")(), name, pathArg(value, name));
    file.attr("close")();
    return text;
}

std::unique_ptr<Tree> treeOfRun(RunResult result) {
    // The run hands its failure back inside the result instead of throwing it. It is thrown here,
    // after the GIL has been taken back, so that observed can swap a stop for the exception behind
    // it and the registered translation handles the rest.
    if (result.error) throw *result.error;
    return adopt(std::move(result.tree));
}

std::unique_ptr<Tree> condenseTextsOf(const TreeText& first, const TreeText& second,
                                      std::int32_t nNodes, unsigned threads) {
    // The caller's TreeTexts must outlive this call, since the run reads first.text and
    // second.text through plain views.
    const RunLimits limits = threadLimits(threads);
    // Declared outside the block so that it survives the end of the GIL's release: the block
    // covers the library call alone, and treeOfRun runs with the GIL held.
    RunResult result;
    {
        py::gil_scoped_release release;
        result = condenseTexts(first.text, second.text, nNodes, limits, first.name, second.name,
                               &lastStats);
    }
    return treeOfRun(std::move(result));
}

// Chooses between two routes. Two paths go to condenseFiles, which reads them itself without the
// GIL. If either source is a file object, its read method needs the GIL, so both are loaded as
// Python objects first and condensed as texts. Kinds, nodes and threads are checked before either
// route begins, so a bad number does not cost a read.
std::unique_ptr<Tree> condenseFilesOf(py::handle first, py::handle second, py::handle nodes,
                                      py::handle threadCount) {
    requireSource(first, "first");
    requireSource(second, "second");
    const std::int32_t nNodes = nodesArg(nodes, "nodes");
    const unsigned threads = threadsArg(threadCount);
    if (isFileObject(first) || isFileObject(second)) {
        // Read in turn, as the run reads its files: second only once first
        // has been read whole.
        const TreeText firstText = sourceText(first, "first");
        const TreeText secondText = sourceText(second, "second");
        return condenseTextsOf(firstText, secondText, nNodes, threads);
    }
    const std::string firstPath = pathArg(first, "first");
    const std::string secondPath = pathArg(second, "second");
    const RunLimits limits = threadLimits(threads);
    RunResult result;
    {
        py::gil_scoped_release release;
        result = condenseFiles(firstPath, secondPath, nNodes, limits, &lastStats);
    }
    return treeOfRun(std::move(result));
}

// Both TreeTexts live in this frame until the run has returned, which keeps the views in them
// valid while the GIL is released. Destroying them on the way out happens with the GIL held again.
std::unique_ptr<Tree> condenseTextsArgs(py::handle first, py::handle second, py::handle nodes,
                                        py::handle threads) {
    const TreeText firstText = textArg(first, "first", "first");
    const TreeText secondText = textArg(second, "second", "second");
    const std::int32_t nNodes = nodesArg(nodes, "nodes");
    return condenseTextsOf(firstText, secondText, nNodes, threadsArg(threads));
}

// Creates or empties the file at path and hands it to write(FILE*); a write
// error names path. The file is opened before it is emptied, so that one of
// arInputs that it turns out to be (the same device and inode, by whatever
// path) is refused with the tool's message and left as it was. The caller
// has released the GIL.
template <class Write>
void writeToPath(const std::string& path, const std::vector<std::string>& arInputs, Write write) {
    // Must be called straight after the failing system call. It copies errno first, because
    // building the message and the details can themselves overwrite it.
    const auto fail = [&] {
        const int error = errno;
        throw Error(ErrorKind::kWriteFailed, std::strerror(error),
                    ErrorDetails::ofSystemError(error, path));
    };
    // O_TRUNC is left out on purpose: it would empty an input file before the comparison below
    // could recognise it. Mode 0666 is narrowed by the process's umask, and O_CLOEXEC keeps the
    // descriptor from being inherited by programs the process starts.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) fail();
    // From here on the stream owns the descriptor, and the unique_ptr closes both on every throw
    // below. Unlike fopen, fdopen with "wb" does not truncate.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(::fdopen(fd, "wb"), &std::fclose);
    // When fdopen fails, no stream has taken the descriptor, so it is closed by hand. errno is
    // saved around the close, which could replace the reason that fail is to report.
    if (!out) {
        const int error = errno;
        ::close(fd);
        errno = error;
        fail();
    }
    struct stat output {};
    if (::fstat(fd, &output) == 0) {
        for (const std::string& input : arInputs) {
            struct stat status {};
            // stat follows symbolic links, and hard links share an inode, so an output reached
            // through either is still recognised as the input. An input that cannot be looked up
            // is passed over here; no error is raised for it at this point.
            if (::stat(input.c_str(), &status) == 0 && status.st_dev == output.st_dev &&
                status.st_ino == output.st_ino) {
                throw Error(ErrorKind::kInputIsOutput, "input file is output file",
                            ErrorDetails::atPath(input));
            }
        }
    }
    // Truncation is limited to regular files because pipes and terminals do not support it; an out
    // such as /dev/stdout leading to a pipe would otherwise fail here. Nothing has been written to
    // the stream yet, so output starts at offset 0.
    if (S_ISREG(output.st_mode) && ::ftruncate(fd, 0) != 0) fail();
    try {
        write(out.get());
    } catch (Error& error) {
        // The writer was handed just a FILE* and cannot know the path, so it is added here. Errors
        // of other kinds, such as one about an input, keep the details they came with. The handler
        // catches by non-const reference and rethrows the same object, so the change travels with
        // it.
        if (error.kind() == ErrorKind::kWriteFailed) error.setPath(path);
        throw;
    }
    // fclose flushes what is still buffered, so a full disk may show up no earlier than this, and
    // ignoring its result would report a truncated file as written. release() comes first because
    // the stream is gone after fclose even on failure, and the unique_ptr must not close it again.
    if (std::fclose(out.release()) != 0) fail();
}

// Turns every Python argument into a C++ value first, because the GIL is then released for the
// rest of the function. The paths are checked before writeToPath runs, so a bad argument leaves no
// new or emptied output file behind.
void condenseFilesToOf(py::handle first, py::handle second, py::handle nodes, py::handle out,
                       std::uint64_t memoryBytes, py::handle scratchDir, py::handle threads) {
    const std::string firstPath = pathArg(first, "first");
    const std::string secondPath = pathArg(second, "second");
    const std::int32_t nNodes = nodesArg(nodes, "nodes");
    const std::string outPath = pathArg(out, "out");
    RunLimits limits = threadLimits(threadsArg(threads));
    limits.memoryBytes = memoryBytes;
    // With None the field keeps the default that RunLimits gives it, and the choice of directory
    // is left to the library.
    if (!scratchDir.is_none()) limits.scratchDirectory = pathArg(scratchDir, "scratch_dir");
    py::gil_scoped_release release;
    // The inputs are passed along so that writeToPath can compare them with the opened output
    // before emptying it.
    writeToPath(outPath, {firstPath, secondPath}, [&](std::FILE* file) {
        const RunResult result =
            condenseFilesTo(file, firstPath, secondPath, nNodes, limits, &lastStats);
        // Throwing inside the writer, rather than after writeToPath, is what lets writeToPath add
        // the output path to a write failure and close the stream while unwinding.
        if (result.error) throw *result.error;
    });
}

// Shared by read_tree for file objects and by read_tree_text. The caller keeps the TreeText alive
// throughout, as the parser works on its view without the GIL.
std::unique_ptr<Tree> readText(const TreeText& text, std::int32_t nNodes, unsigned threads) {
    const RunLimits limits = threadLimits(threads);
    py::gil_scoped_release release;
    try {
        return adopt(readTreeText(text.text, nNodes, limits, &lastStats));
    } catch (Error& error) {
        // readTreeText is given no name for what it parses, so the shown name is set on the way
        // out. condenseTextsOf needs no such step because it passes both names to the run.
        error.setPath(text.name);
        throw;
    }
}

// Messages call the argument "path", the name of the parameter in Python, even when a file object
// was passed. A file object is read completely with the GIL held and then parsed without it; for a
// path, both reading and parsing go on without the GIL.
std::unique_ptr<Tree> readTreeOf(py::handle source, py::handle nodes, py::handle threadCount) {
    requireSource(source, "path");
    const std::int32_t nNodes = nodesArg(nodes, "nodes");
    const unsigned threads = threadsArg(threadCount);
    // The temporary TreeText lives until the end of the full expression, and therefore until
    // readText has returned.
    if (isFileObject(source)) return readText(fileObjectText(source, "path"), nNodes, threads);
    const std::string filePath = pathArg(source, "path");
    const RunLimits limits = threadLimits(threads);
    py::gil_scoped_release release;
    return adopt(readTreeFile(filePath, nNodes, limits, &lastStats));
}

std::unique_ptr<Tree> readTreeTextOf(py::handle text, py::handle nodes, py::handle threads) {
    const TreeText contents = textArg(text, "text", "text");
    const std::int32_t nNodes = nodesArg(nodes, "nodes");
    return readText(contents, nNodes, threadsArg(threads));
}

// A copy of arEdges, called without the GIL, taken in pieces of some 64 MiB
// with a look for Ctrl-C between them: at 10^8 slots the copy alone takes a
// second, before the passes report anything.
EdgeTable copyHeedingCtrlC(const EdgeTable& arEdges) {
    // Counted in slots: 2^22 is 4,194,304 slots, which at 16 bytes each is 64 MiB. A table of 10^8
    // slots is copied in 24 pieces, so signals are looked for 24 times.
    constexpr std::size_t kPiece = std::size_t{1} << 22;
    EdgeTable copy;
    // Reserving the whole size at once keeps the pieces from making the copy grow and move
    // repeatedly, and a shortage of memory shows before any copying is done.
    copy.reserve(arEdges.size());
    // The min below shortens the last piece: 10,000,000 slots go as 4,194,304, 4,194,304 and
    // 1,611,392. An empty table skips the loop and gives an empty copy.
    for (std::size_t s = 0; s < arEdges.size(); s += kPiece) {
        const auto end =
            arEdges.begin() + static_cast<std::ptrdiff_t>(std::min(arEdges.size(), s + kPiece));
        copy.insert(copy.end(), arEdges.begin() + static_cast<std::ptrdiff_t>(s), end);
        // Taken anew for each piece and given back at the end of the iteration, so other Python
        // threads can run while the next piece is copied.
        py::gil_scoped_acquire gil;
        // Thrown directly and not through the observer, since no library call is running.
        // condenseTrees calls this before either pass, so the table is still unchanged and needs
        // no restoring.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    return copy;
}

// condense on threads threads; with arInto, the contraction report too.
void condenseTrees(Tree& first, const Tree& second, LargeVector<std::int32_t>* arInto,
                   unsigned threads) {
    const RunLimits limits = threadLimits(threads);
    // The GIL must go before the locks are waited for. Another call holding a Tree's lock needs
    // the GIL at its progress reports, so waiting with the GIL held would leave the two blocked on
    // each other. Since locals are destroyed in reverse, the locks are also let go before the GIL
    // is taken back.
    py::gil_scoped_release release;
    TreeFile& file = first.file;
    // Both locks at once, so that condense(a, b) and condense(b, a) in two
    // threads cannot each hold one and wait for the other.
    std::unique_lock firstLock(first.mutex, std::defer_lock);
    // Shared, because second is only read: several threads can condense different Trees against
    // the same second at once.
    std::shared_lock secondLock(second.mutex, std::defer_lock);
    // One thread may not lock the same mutex twice, whether shared or exclusive. For a Tree
    // condensed against itself the exclusive lock alone already covers both uses.
    if (&first == &second) {
        firstLock.lock();
    } else {
        std::lock(firstLock, secondLock);
    }
    // The passes change the table in place, so it is kept whole first: a
    // stop (Ctrl-C, or the progress callback's exception) puts it back as it
    // was. A Tree condensed against itself is marked against the copy, since
    // marking sets flags in the table it reads.
    const EdgeTable arKept = copyHeedingCtrlC(file.arEdges);
    // Both branches are const lvalues of the same type, so this binds a reference to one of the
    // tables and copies neither.
    const EdgeTable& arSecond = &first == &second ? arKept : second.file.arEdges;
    try {
        // Marking has to be complete before condensing starts: this pass flags the shared edges
        // that touch neither root, and the condensing pass then contracts the flagged slots.
        markCondensableEdges(file.arEdges, arSecond, file.rootNodeIdx, second.file.rootNodeIdx,
                             limits, &lastStats);
        // The overload that fills arInto takes no limits, so the thread count asked for does not
        // reach the condensing pass here, although marking above still used it.
        if (arInto != nullptr) {
            condenseEdges(file.arEdges, *arInto, &lastStats);
        } else {
            condenseEdges(file.arEdges, limits, &lastStats);
        }
    } catch (const Error& error) {
        // Just a stop is undone. After any other Error, such as a cost sum out of range, the table
        // stays as the passes left it, which the docstring of condense announces.
        if (error.kind() == ErrorKind::kStopped) {
            // Copies into the storage that is already there, so it allocates nothing and numpy
            // views from edges still look at the right memory. It relies on the passes keeping the
            // number of slots unchanged: removed edges are flagged, not erased.
            std::copy(arKept.begin(), arKept.end(), file.arEdges.begin());
        }
        throw;
    }
}

// The lock is declared after the GIL's release, so a wait for a running condense does not hold up
// other Python threads. The result is a C++ string; it becomes a Python str after both have ended.
std::string formatTreeOf(const Tree& tree) {
    py::gil_scoped_release release;
    std::shared_lock lock(tree.mutex);
    return formatTree(tree.file.cost, tree.file.rootNodeIdx, tree.file.arEdges);
}

void writeTreeToPath(const Tree& tree, const std::string& path, unsigned threads) {
    const RunLimits limits = threadLimits(threads);
    py::gil_scoped_release release;
    // Held until the file is closed, so no condense can change the table between two blocks of
    // output. Other readers of the Tree are not kept out.
    std::shared_lock lock(tree.mutex);
    // The list of inputs is empty because the Tree is already in memory: writing over the file it
    // was once read from loses nothing that is still needed.
    writeToPath(path, {}, [&](std::FILE* out) {
        writeTree(out, tree.file.cost, tree.file.rootNodeIdx, tree.file.arEdges, limits);
    });
}

void writeTreeOf(const Tree& tree, py::handle file, py::handle threadCount) {
    // Converted before the kind of file is known, so a bad threads value is refused even for an
    // object with a write method, where the count is not used.
    const unsigned threads = threadsArg(threadCount);
    if (isPathLike(file)) {
        writeTreeToPath(tree, pathArg(file, "file"), threads);
        return;
    }
    if (!py::hasattr(file, "write")) {
        throw py::type_error(
            std::string("file must be a path or an object with a write method, not ") +
            Py_TYPE(file.ptr())->tp_name);
    }
    // The whole text is built before write is called, so the Tree's lock is not held while foreign
    // Python code runs.
    const std::string text = formatTreeOf(tree);
    const py::object write = file.attr("write");
    // Text streams of the io module are recognised by their base class and skip the attempt with
    // bytes, going straight to the str at the end.
    if (!py::isinstance(file, py::module_::import("io").attr("TextIOBase"))) {
        try {
            // Other writers are offered bytes first. A TypeError is taken to mean that the object
            // wants text, and the same contents then go to it once more as a str; any other
            // exception, such as an OSError from a full disk, leaves at once.
            write(py::bytes(text));
            return;
        } catch (py::error_already_set& error) {
            // A writer of text that does not derive from io.TextIOBase.
            if (!error.matches(PyExc_TypeError)) throw;
        }
    }
    write(py::str(text));
}

// Has two routes because removed slots are no part of the tree that would be written. With none
// removed, the table is checked as it stands and no copy is made; otherwise a compacted table is
// built and checked. The shared lock is held through both, so the table cannot change between the
// scan and the check.
TreeReport checkTreeOf(const Tree& tree) {
    py::gil_scoped_release release;
    std::shared_lock lock(tree.mutex);
    const TreeFile& file = tree.file;
    const EdgeTable& arEdges = file.arEdges;
    if (std::none_of(arEdges.begin(), arEdges.end(),
                     [](const Edge& edge) { return edge.dontExists; })) {
        return checkTree(file);
    }
    // The rows write_tree writes, as they read back: the live slots in slot
    // order, those that records filled first, since slot order keeps them
    // ahead of the zero slots.
    TreeFile written;
    written.cost = file.cost;
    written.rootNodeIdx = file.rootNodeIdx;
    for (std::size_t slot = 0; slot < arEdges.size(); ++slot) {
        if (arEdges[slot].dontExists) continue;
        // Counts the survivors among the slots that records filled. With 5 slots, 3 of them from
        // records, and slot 1 removed, slots 0, 2, 3 and 4 are kept and nRecords becomes 2: the
        // new slots 0 and 1 are records and the last two the former zero slots.
        if (slot < file.nRecords) ++written.nRecords;
        written.arEdges.push_back(arEdges[slot]);
    }
    return checkTree(written);
}

// Takes a path alone, not a file object, and runs outside observed: no callback is involved, and
// lastStats keeps the figures of an earlier call.
TreeReport checkTreeFileOf(py::handle path, py::handle nodes) {
    const std::string filePath = pathArg(path, "path");
    const std::int32_t nNodes = nodesArg(nodes, "nodes");
    py::gil_scoped_release release;
    return checkTreeFile(filePath, nNodes);
}

std::string treeRepr(const Tree& tree) {
    // slots counts removed slots as well, so after a condense it can be larger than len(tree),
    // which counts live edges.
    return "<tree_condense.Tree cost=" + std::to_string(tree.file.cost) +
           " root=" + std::to_string(tree.file.rootNodeIdx) +
           " slots=" + std::to_string(tree.file.arEdges.size()) +
           " records=" + std::to_string(tree.file.nRecords) + ">";
}

// A TreeReport's fields in declaration order: what it pickles and compares.
py::tuple reportState(const TreeReport& report) {
    // The order here is a contract with reportFromState, which reads the same 13 positions by
    // index, and the equality operator compares these tuples too. A field added to TreeReport has
    // to be added in both functions and in the size check, or it is lost in pickles and ignored by
    // ==.
    return py::make_tuple(report.nRecords, report.nSlots, report.nDistinctValues,
                          report.rootNodeIdx, report.smallestNodes, report.fault, report.slot,
                          report.line, report.fromIdx, report.toIdx, report.firstEntrySlot,
                          report.firstEntryLine, report.tailOnCycle);
}

TreeReport reportFromState(const py::tuple& state) {
    // Checked before any index is used, so a state of another length raises ValueError rather than
    // filling part of a report.
    if (state.size() != 13) throw py::value_error("not the state of a pickled TreeReport");
    TreeReport report;
    report.nRecords = state[0].cast<std::size_t>();
    report.nSlots = state[1].cast<std::size_t>();
    report.nDistinctValues = state[2].cast<std::size_t>();
    report.rootNodeIdx = state[3].cast<std::int32_t>();
    report.smallestNodes = state[4].cast<std::uint64_t>();
    // The pickled state holds a Python TreeFault, so this cast depends on the enum that
    // defineModule registers.
    report.fault = state[5].cast<TreeFault>();
    report.slot = state[6].cast<std::size_t>();
    report.line = state[7].cast<long>();
    report.fromIdx = state[8].cast<std::int32_t>();
    report.toIdx = state[9].cast<std::int32_t>();
    report.firstEntrySlot = state[10].cast<std::size_t>();
    report.firstEntryLine = state[11].cast<long>();
    report.tailOnCycle = state[12].cast<bool>();
    return report;
}

std::string reportRepr(const TreeReport& report) {
    // The flag is spelled by hand because std::to_string would turn a bool into 1 or 0 instead of
    // Python's True and False.
    return "<tree_condense.TreeReport records=" + std::to_string(report.nRecords) +
           " root=" + std::to_string(report.rootNodeIdx) +
           " is_tree=" + (report.isTree() ? "True" : "False") + ">";
}

const char* const kTreeDoc = R"(A tree file's header and edge table.

condense_files and read_tree return one; Tree.from_arrays and
Tree.from_edges build one from numpy arrays. The table has a slot for each
edge of a tree of its node count (nodes - 1 slots); slots that no record
filled are zero edges 0 -> 0 of cost 0, which take part like any other edge.

Attributes:
    cost: the tree cost of the header, as read (condensing does not change it).
    root: the root node of the header.
    n_records: the edge records that filled the first slots.
    n_slots: the slots of the table.
    edges: the table as a numpy structured array, without a copy.
    len(tree): the live edges, those write_tree writes; iter(tree) gives
        them in slot order as (from, to, cost) tuples of ints.

tree == other compares contents: the header, n_records, n_slots and, slot
by slot, the removed flag and, in live slots, the edge and its mark (the
values of removed slots are unspecified). Trees pickle (with protocol 5 the
table goes out of band as one buffer, pickle.PickleBuffer) and copy.

Calls on one Tree from several threads are safe: condense locks the Tree it
changes, and calls that read a Tree wait for it. Views from edges are not
locked: while condense runs on the Tree in another thread they show the
table part way.)";

const char* const kEdgesDoc = R"(The table as a read-only numpy structured array of EDGE_DTYPE.

A view of the table itself, not a copy: its fields are from, to, cost
(int32), removed and marked (bool), 16 bytes a row at the offsets of the
library's Edge. The array keeps the Tree alive, and shows what condense
later does to the table. The values of removed rows are unspecified;
live_edges() gives the rows that are written. For a table you can change,
take a copy (tree.edges.copy()) and build a new Tree with Tree.from_edges.)";

const char* const kLiveEdgesDoc = R"(live_edges() -> numpy.ndarray

A new array of EDGE_DTYPE holding the rows that are not removed, in slot
order: the edges that format_tree and write_tree write. A copy.

    pandas.DataFrame(tree.live_edges())   # columns from, to, cost, removed, marked)";

const char* const kCopyDoc = R"(copy() -> Tree

A new Tree with the same header and a copy of the table.)";

const char* const kFromArraysDoc =
    R"(from_arrays(cost: int, root: int, from_: ArrayLike | table, to: ArrayLike | None = None, edge_cost: ArrayLike | None = None, nodes: int | None = None) -> Tree

A Tree whose first slots hold the edges from_[i] -> to[i] of cost edge_cost[i].

The columns come either as three arrays, or as one table passed as from_
whose columns are named as those of Tree.edges: "from", "to" and "cost"
(a dict, a pandas.DataFrame, a structured array such as tree.edges or
tree.live_edges()):

    Tree.from_arrays(7, 1, [1, 2], [2, 3], [5, 6])
    Tree.from_arrays(7, 1, {"from": [1, 2], "to": [2, 3], "cost": [5, 6]})

The arrays are copied into the table (later changes to them do not reach
it). They must be one-dimensional, of any strides, of the same length, and
hold integers: int32 is taken as it is, other integer dtypes are converted
when every value fits in 32 bits. nodes gives the table for
a tree of nodes nodes, nodes - 1 slots, as read_tree and the tool make it:
slots past the arrays' length are zero edges 0 -> 0 of cost 0. By default
the table has exactly one slot per edge. n_records is the arrays' length.

Raises:
    TypeError: an argument is not an integer, or an array holds something else.
    ValueError: an array is not one-dimensional, a table lacks a column, the
        lengths differ, a value is outside the 32-bit signed range, nodes
        is negative or above 2**31 - 1, or the arrays have more than
        nodes - 1 edges.
    MemoryError: the table does not fit in memory.)";

const char* const kFromEdgesDoc =
    R"(from_edges(cost: int, root: int, edges: numpy.ndarray, nodes: int | None = None) -> Tree

A Tree whose first slots hold the rows of edges, flags included.

edges is a one-dimensional, C-contiguous array of EDGE_DTYPE, such as
tree.edges.copy() or tree.live_edges(); it is copied into the table. nodes
works as in from_arrays.

Raises:
    TypeError: edges is not an array of EDGE_DTYPE.
    ValueError: edges is not one-dimensional or not contiguous, or nodes is
        out of range or too small for the rows.)";

// The full account of progress, Ctrl-C and threads is given here, and the docstrings of the other
// calls refer back to it. A change to that behaviour has to be described in this text to reach
// them all.
const char* const kCondenseFilesDoc =
    R"(condense_files(first: str | bytes | os.PathLike | BinaryIO, second: str | bytes | os.PathLike | BinaryIO, nodes: int, *, progress: Callable | None = None, threads: int | None = None) -> Tree

Condenses the tree file first against the tree file second: tree-condense's run.

first and second are paths (a str or bytes is always a path; condense_texts
takes the contents instead) or file objects, binary or text, which are read
whole with read(), first before second; messages name such a file by its
name attribute.

Both files are read for a tree of nodes nodes (nodes - 1 slots; slots that
no record fills are zero edges 0 -> 0 of cost 0), first completely before
second is opened. Every edge of first that second also has, in the same
direction and touching neither tree's root, is contracted: the first live
edge entering its tail is extended over it to its head, adding the costs,
and the edges leaving the tail then leave the head. The result is the
condensed first tree, its header as read; format_tree and write_tree give
tree-condense's output for it, byte for byte.

The GIL is released while the files are read and the passes run, so
threads can condense different pairs at once.

threads is how many threads the call reads and condenses on: None or 0 (the
default) for the CPUs the process may use, as tree-condense takes them (its
affinity mask, capped by its cgroup's CPU quota; os.sched_setaffinity
changes them), 1 for the calling thread alone. A table of fewer than 65,536
slots takes one thread whatever is asked, and a run whose memory is tight
fewer. The result, the errors and their messages are the same on every
count.

progress, a callable, is called as progress(phase, done, total) as each
phase begins and every 50 ms or so (phase a str such as "reading the first
file", "condensing" or "writing"; done and total ints of the phase's work,
done <= total). Ctrl-C raises KeyboardInterrupt within some 0.1 s, as does
an exception from progress, which the call raises. A tqdm bar fits:

    bars = {}
    def progress(phase, done, total):
        bar = bars.setdefault(phase, tqdm.tqdm(desc=phase, total=total))
        bar.update(done - bar.n)

Raises:
    OSError: a file cannot be opened or read (FileNotFoundError,
        IsADirectoryError, PermissionError, ...), with errno and filename.
    TreeFileError: a file is malformed, or holds more than nodes - 1 records.
    OverflowError: a condensed cost leaves the 32-bit signed range.
    MemoryError: the run does not fit in the memory the process can still
        obtain; needed_bytes and available_bytes give the figures.
    TypeError, ValueError: a path that is not one, a nodes that is negative
        or above 2**31 - 1, a threads that is not None or an int (a bool is
        refused), or is negative or above 2**32 - 1.)";

// An example of these rules with root 1 in both trees: first has 1 -> 2 cost 3, 2 -> 3 cost 4 and
// 2 -> 4 cost 5, and second has 2 -> 3. Slot 1 is marked. Slot 0 enters its tail and becomes 1 ->
// 3 with cost 3 + 4 = 7, and slot 2, which left the tail, becomes 3 -> 4. The contraction report
// is -1, 0, -1.
const char* const kCondenseDoc =
    R"(condense(first: Tree, second: Tree, *, progress: Callable | None = None, contractions: bool = False, threads: int | None = None) -> numpy.ndarray | None

Condenses first against second in place: both passes on tables in memory.

Marks every slot of first whose (from, to) is that of a slot of second,
unless the edge touches first.root or second.root, then removes the marked
slots one at a time in slot order: the first live slot entering the tail
takes the head and the sum of both costs, and every live slot leaving the
tail then leaves the head. The results are those of tree-condense on the
same tables: condense(read_tree(a, n), read_tree(b, n)) leaves the first
Tree as condense_files(a, b, n) returns it.

With contractions=True it returns the contraction report, an int32 array
with a row for each slot of first: for a slot the call removed, the live
slot that now carries its cost (the one extended over it, or where that one
was removed later, the one that took it in, and so on), or -2 when no live
slot entered its tail; -1 for every other slot. The report makes the call
go step by step, some 2.5 times slower than without (the same results).

first is changed in place, and its views from edges show the change (use
first.copy() to keep the table as it was), but not when the call is stopped
(Ctrl-C, or an exception from progress): the table is then left as it was,
from a copy taken first (16 bytes a slot more while the passes run).
second is not changed, and may be first itself. The GIL is released while the passes run; first is locked
against other calls meanwhile.

progress=, Ctrl-C and threads= work as for condense_files; the contraction
report, and condensing a first Tree some of whose slots are removed
already, take one thread for the condensing.

Raises:
    TypeError: first or second is not a Tree; threads as for condense_files.
    OverflowError: a cost sum leaves the 32-bit signed range; first's table
        is then in an unspecified state.
    MemoryError: memory ran out (needed_bytes and available_bytes give the
        figures where the library checked them); first's table is then in
        an unspecified state.)";

const char* const kReadTreeDoc =
    R"(read_tree(path: str | bytes | os.PathLike | BinaryIO, nodes: int, *, progress: Callable | None = None, threads: int | None = None) -> Tree

Reads the tree file at path into a table for a tree of nodes nodes, as
tree-condense reads its files: nodes - 1 slots, slots that no record fills
left as zero edges 0 -> 0 of cost 0. The GIL is released while it reads.

path is a path (a str or bytes is always a path; read_tree_text takes the
contents instead) or a file object, binary or text, read whole with read().

progress=, Ctrl-C and threads= work as for condense_files.

Raises:
    OSError: the file cannot be opened or read, with errno and filename.
    TreeFileError: the file is malformed, or holds more than nodes - 1 records.
    MemoryError: the table does not fit in the memory the process can still
        obtain (needed_bytes, available_bytes).
    TypeError, ValueError: as for condense_files.)";

const char* const kReadTreeTextDoc =
    R"(read_tree_text(text: str | bytes | Buffer, nodes: int, *, progress: Callable | None = None, threads: int | None = None) -> Tree

read_tree over the contents of a tree file: a str, or bytes, bytearray,
memoryview or any other contiguous buffer. Messages name the file "text";
progress and threads work as in read_tree.
Raises as read_tree does, OSError aside.)";

const char* const kCondenseTextsDoc =
    R"(condense_texts(first: str | bytes | Buffer, second: str | bytes | Buffer, nodes: int, *, progress: Callable | None = None, threads: int | None = None) -> Tree

condense_files over the contents of the two tree files, each a str or a
bytes-like object as read_tree_text takes it. Messages name them "first"
and "second"; progress and threads work as in condense_files. Raises as condense_files does, OSError aside.)";

const char* const kCondenseFilesToDoc =
    R"(condense_files_to(first: str | bytes | os.PathLike, second: str | bytes | os.PathLike, nodes: int, out: str | bytes | os.PathLike, memory_bytes: int = 0, scratch_dir: str | bytes | os.PathLike | None = None, *, progress: Callable | None = None, threads: int | None = None) -> None

The run of condense_files, its result written to the file out (created or
emptied) as tree-condense writes it, without a Tree in memory. An out that
is first or second, by whatever path, is refused before it is emptied.

A run whose tables need more than memory_bytes (0: what the process can
still obtain) is not refused: it goes through scratch files in scratch_dir
(None: $TMPDIR, else /tmp), holding a piece of the tables at a time, and
writes the same bytes. Scratch files have no name and vanish when the run
ends. Tables that are not trees' (a node entered twice, a shared edge whose
tail no edge enters, a cycle of shared edges) and have edges to contract
are condensed only in memory.

progress=, Ctrl-C and threads= work as for condense_files; in memory the
threads format the output too.

Raises:
    OSError: a file cannot be opened, read or written, out is an input,
        or a scratch file cannot be made or used, or scratch_dir lacks the
        space.
    TreeFileError, OverflowError, MemoryError: as condense_files.)";

const char* const kWriteTreeDoc =
    R"(write_tree(tree: Tree, file: str | bytes | os.PathLike | SupportsWrite, *, progress: Callable | None = None, threads: int | None = None) -> None

Writes tree in the tree file format: the header, every slot not removed as
'from to cost', and the terminator line '0 0 0', one item per line, as
tree-condense writes its result.

file is a path, created or emptied and written in large blocks without
the GIL (a failed write leaves it empty), or an object with a write method:
a text file (an io.TextIOBase) gets a str, anything else bytes, in one
call.

progress=, Ctrl-C and threads= work as for condense_files; the threads
format the text written to a path, while an object with a write method gets
it formatted on the calling thread.

Raises:
    OSError: the path cannot be opened or written, with errno and filename.
    TypeError: file is neither a path nor has a write method.)";

const char* const kFormatTreeDoc = R"(format_tree(tree: Tree) -> str

The text write_tree writes for tree.)";

const char* const kCheckTreeDoc = R"(check_tree(tree: Tree) -> TreeReport

Checks whether the edges write_tree writes for tree form a tree rooted at
tree.root, as tree-check does: every node but the root entered by exactly
one slot, no cycles, every node reachable from the root. str() of the
report is tree-check's report.

Removed slots are left out: a condensed Tree is checked as its written file
reads back with its own smallest nodes, the live slots in slot order. A
Tree with none removed (read or built) is checked whole, zero slots
included, as tree-check checks its file. A Tree in memory has no lines, so
the report names a record by its slot among the live ones; check_tree_file
names it by its line.)";

const char* const kCheckTreeFileDoc =
    R"(check_tree_file(path: str | bytes | os.PathLike, nodes: int) -> TreeReport

tree-check PATH NODES: the file read for nodes nodes and checked; str() of
the report is what tree-check prints, and names the first offending record
by its line. Raises as read_tree does.)";

const char* const kReportDoc =
    R"(What check_tree and check_tree_file find; str() is tree-check's report.

Attributes (slots are numbered from 0, as rows of Tree.edges; str() counts
them from 1, as the file counts records):
    n_records: records read; they fill the first slots, zero edges the rest.
    n_slots: slots of the table.
    n_distinct_values: distinct values among the tails and heads of all
        slots, zero slots included.
    root: the root node.
    smallest_nodes: n_records + 1, the smallest nodes that holds the file.
    is_tree: whether the table is a tree rooted at root.
    fault: the rule the first offending slot breaks (TreeFault.NONE for a tree).
    slot, line, from_, to: that slot, its record's line (0 when not known or
        for a zero slot), and its edge.
    first_entry_slot, first_entry_line: for ENTERED_TWICE, the slot (and its
        line) that entered the head first.
    tail_on_cycle: for TAIL_UNREACHED, whether the tail lies on a cycle.)";

void defineModule(py::module_& module) {
    // The options hold for as long as this object lives, so it is declared ahead of all
    // definitions and stays in scope until the last one.
    py::options options;
    options.disable_function_signatures();  // each docstring states its own
    module.doc() = "The compiled part of tree_condense; import tree_condense instead.";
    module.attr("__version__") = TC_VERSION;

    registerErrors(module);
    module.attr("EDGE_DTYPE") = edgeDtype();

    // No constructor is bound, so calling Tree() in Python raises TypeError; Trees come from the
    // reading and condensing functions, the static methods, copies and pickles. The class uses
    // pybind11's default holder, a std::unique_ptr, which is what those functions returning
    // std::unique_ptr<Tree> hand over.
    py::class_<Tree>(module, "Tree", kTreeDoc)
        .def_property_readonly(
            "cost", [](const Tree& tree) { return tree.file.cost; }, "The header's tree cost.")
        .def_property_readonly(
            "root", [](const Tree& tree) { return tree.file.rootNodeIdx; },
            "The header's root node.")
        .def_property_readonly(
            "n_records", [](const Tree& tree) { return tree.file.nRecords; },
            "The edge records that filled the first slots.")
        .def_property_readonly("edges", &edgeView, kEdgesDoc)
        .def("live_edges", &liveEdges, kLiveEdgesDoc)
        .def("copy", &copyTree, kCopyDoc)
        .def("__copy__", &copyTree)
        .def(
            "__deepcopy__", [](const Tree& tree, py::handle) { return copyTree(tree); },
            py::arg("memo"))
        .def_property_readonly(
            "n_slots", [](const Tree& tree) { return tree.file.arEdges.size(); },
            "The slots of the table.")
        .def("__len__", &liveCount, "The live edges: the slots not removed.")
        .def(
            "__iter__", [](py::object tree) { return LiveEdgeIterator(std::move(tree)); },
            "The live edges in slot order, as (from, to, cost).")
        .def(
            "__eq__",
            [](const Tree& tree, py::object other) -> py::object {
                // NotImplemented lets Python try the other operand and then fall back to identity,
                // so comparing a Tree with an int gives False instead of an exception. Since
                // __eq__ is defined without __hash__, pybind11 makes Trees unhashable, which suits
                // objects whose contents can change.
                if (!py::isinstance<Tree>(other))
                    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                return py::bool_(sameContents(tree, other.cast<const Tree&>()));
            },
            py::is_operator())
        .def(
            "__reduce_ex__",
            [](py::object self, int protocol) {
                const Tree& tree = self.cast<const Tree&>();
                // Takes self as a Python object rather than a Tree reference, because the view has
                // to keep its Tree alive for as long as the pickler holds on to the table.
                py::object table = edgeView(self);
                // Protocol 5 hands the table out of band without a copy;
                // earlier ones take it as bytes.
                table = protocol >= 5 ? py::module_::import("pickle").attr("PickleBuffer")(table)
                                      : table.attr("tobytes")();
                // The pair tells pickle which function to call and with what. The arguments are
                // cost, root, number of records and table, in the order that _tree_from_table
                // declares them below; existing pickles store this order, so changing it would
                // keep them from loading.
                return py::make_tuple(
                    // A function of the package: pickle names functions by
                    // module and name, which a compiled one does not carry.
                    py::module_::import("tree_condense").attr("_tree_from_table"),
                    py::make_tuple(tree.file.cost, tree.file.rootNodeIdx, tree.file.nRecords,
                                   table));
            },
            py::arg("protocol"))
        .def("__repr__", &treeRepr)
        .def_static("from_arrays", &treeFromArrays, kFromArraysDoc, py::arg("cost"),
                    py::arg("root"), py::arg("from_"), py::arg("to") = py::none(),
                    py::arg("edge_cost") = py::none(), py::arg("nodes") = py::none())
        .def_static("from_edges", &treeFromEdges, kFromEdgesDoc, py::arg("cost"), py::arg("root"),
                    py::arg("edges"), py::arg("nodes") = py::none());

    // __iter__ returns the iterator itself, as Python's protocol asks, so a half-used iterator can
    // be passed to a for loop and goes on where it stopped.
    py::class_<LiveEdgeIterator>(module, "_LiveEdgeIterator")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &LiveEdgeIterator::next);
    module.def("_tree_from_table", &treeFromTable, "Unpickles a Tree.", py::arg("cost"),
               py::arg("root"), py::arg("n_records"), py::arg("table"));

    // export_values is not called, so the names are reached through TreeFault alone and a bare
    // NONE does not land in the module.
    py::enum_<TreeFault>(module, "TreeFault", "The rule the first offending slot breaks.")
        .value("NONE", TreeFault::kNone, "No slot breaks a rule: the table is a tree.")
        .value("ENTERS_ROOT", TreeFault::kEntersRoot, "The slot's edge enters the root.")
        .value("ENTERED_TWICE", TreeFault::kEnteredTwice, "An earlier slot entered its head.")
        .value("TAIL_UNREACHED", TreeFault::kTailUnreached,
               "The root does not reach the slot's tail.");

    // The attributes are read-only and there is no constructor, so Python code gets reports from
    // the check functions or from a pickle. The tail's attribute is from_ because from is a Python
    // keyword and could not follow a dot.
    py::class_<TreeReport>(module, "TreeReport", kReportDoc)
        .def_readonly("n_records", &TreeReport::nRecords)
        .def_readonly("n_slots", &TreeReport::nSlots)
        .def_readonly("n_distinct_values", &TreeReport::nDistinctValues)
        .def_readonly("root", &TreeReport::rootNodeIdx)
        .def_readonly("smallest_nodes", &TreeReport::smallestNodes)
        .def_property_readonly("is_tree", &TreeReport::isTree)
        .def_readonly("fault", &TreeReport::fault)
        .def_readonly("slot", &TreeReport::slot)
        .def_readonly("line", &TreeReport::line)
        .def_readonly("from_", &TreeReport::fromIdx)
        .def_readonly("to", &TreeReport::toIdx)
        .def_readonly("first_entry_slot", &TreeReport::firstEntrySlot)
        .def_readonly("first_entry_line", &TreeReport::firstEntryLine)
        .def_readonly("tail_on_cycle", &TreeReport::tailOnCycle)
        .def("__str__", &formatReport)
        .def("__repr__", &reportRepr)
        .def(
            "__eq__",
            [](const TreeReport& report, py::object other) -> py::object {
                if (!py::isinstance<TreeReport>(other))
                    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                // Compares the same tuples that are pickled, so two reports are equal exactly when
                // the listed fields are, and a report survives a round trip through pickle as an
                // equal one.
                return py::bool_(
                    reportState(report).equal(reportState(other.cast<const TreeReport&>())));
            },
            py::is_operator())
        .def(py::pickle(&reportState, &reportFromState));

    // The calls that take progress=, a keyword argument: everything that
    // reads, condenses or writes a whole table.
    const auto kw = [] { return py::kw_only(); };
    // A function rather than one shared object, so that each definition below gets a default of
    // its own while the keyword and its default are stated in a single place.
    const auto progressArg = [] { return py::arg("progress") = py::none(); };
    const auto threadsArgument = [] { return py::arg("threads") = py::none(); };
    // The arguments arrive as plain handles, so pybind11 converts nothing and the helpers can
    // raise errors that name the argument. The handles are borrowed; the caller's references keep
    // the objects alive during the call. The body runs inside observed, which means progress is
    // checked before the other arguments.
    module.def(
        "condense_files",
        [](py::handle first, py::handle second, py::handle nodes, py::handle progress,
           py::handle threads) {
            return observed(progress,
                            [&] { return condenseFilesOf(first, second, nodes, threads); });
        },
        kCondenseFilesDoc, py::arg("first"), py::arg("second"), py::arg("nodes"), kw(),
        progressArg(), threadsArgument());
    // memory_bytes is the exception to the handles: pybind11 converts it to an unsigned 64-bit
    // number itself, so a negative value is refused with its TypeError before this function is
    // entered.
    module.def(
        "condense_files_to",
        [](py::handle first, py::handle second, py::handle nodes, py::handle out,
           std::uint64_t memoryBytes, py::handle scratchDir, py::handle progress,
           py::handle threads) {
            observed(progress, [&] {
                condenseFilesToOf(first, second, nodes, out, memoryBytes, scratchDir, threads);
            });
        },
        kCondenseFilesToDoc, py::arg("first"), py::arg("second"), py::arg("nodes"), py::arg("out"),
        py::arg("memory_bytes") = 0, py::arg("scratch_dir") = py::none(), kw(), progressArg(),
        threadsArgument());
    module.def(
        "condense",
        [](Tree& first, const Tree& second, py::handle progress, bool contractions,
           py::handle threadCount) -> py::object {
            // Converted outside observed, so a bad threads is reported here before progress is
            // looked at. None for either Tree does not get this far, as pybind11 cannot bind it to
            // a reference.
            const unsigned threads = threadsArg(threadCount);
            if (!contractions) {
                observed(progress, [&] { condenseTrees(first, second, nullptr, threads); });
                return py::none();
            }
            // A plain C++ vector and not a numpy array, because it is filled while the GIL is
            // released. The array is made after the run has succeeded, so a failed or stopped call
            // creates none; for a moment both exist, at 4 bytes a slot each.
            LargeVector<std::int32_t> arInto;
            observed(progress, [&] { condenseTrees(first, second, &arInto, threads); });
            py::array_t<std::int32_t> report(static_cast<py::ssize_t>(arInto.size()));
            std::copy(arInto.begin(), arInto.end(), report.mutable_data());
            return report;
        },
        kCondenseDoc, py::arg("first"), py::arg("second"), kw(), progressArg(),
        py::arg("contractions") = false, threadsArgument());
    module.def(
        "read_tree",
        [](py::handle path, py::handle nodes, py::handle progress, py::handle threads) {
            return observed(progress, [&] { return readTreeOf(path, nodes, threads); });
        },
        kReadTreeDoc, py::arg("path"), py::arg("nodes"), kw(), progressArg(), threadsArgument());
    module.def(
        "read_tree_text",
        [](py::handle text, py::handle nodes, py::handle progress, py::handle threads) {
            return observed(progress, [&] { return readTreeTextOf(text, nodes, threads); });
        },
        kReadTreeTextDoc, py::arg("text"), py::arg("nodes"), kw(), progressArg(),
        threadsArgument());
    module.def(
        "condense_texts",
        [](py::handle first, py::handle second, py::handle nodes, py::handle progress,
           py::handle threads) {
            return observed(progress,
                            [&] { return condenseTextsArgs(first, second, nodes, threads); });
        },
        kCondenseTextsDoc, py::arg("first"), py::arg("second"), py::arg("nodes"), kw(),
        progressArg(), threadsArgument());
    // The body returns nothing, so observed takes its void branch. A path is written without the
    // GIL, while for an object with a write method just the formatting is done without it.
    module.def(
        "write_tree",
        [](const Tree& tree, py::handle file, py::handle progress, py::handle threads) {
            observed(progress, [&] { writeTreeOf(tree, file, threads); });
        },
        kWriteTreeDoc, py::arg("tree"), py::arg("file"), kw(), progressArg(), threadsArgument());
    // This call and the two checks below take neither progress nor threads. They go without
    // observed, so no observer is installed for them, and they leave lastStats alone.
    module.def("format_tree", &formatTreeOf, kFormatTreeDoc, py::arg("tree"));
    module.def("check_tree", &checkTreeOf, kCheckTreeDoc, py::arg("tree"));
    module.def("check_tree_file", &checkTreeFileOf, kCheckTreeFileDoc, py::arg("path"),
               py::arg("nodes"));
    // Reads the thread-local object of the thread that asks, so a test has to call it on the same
    // thread as the call it wants to know about.
    module.def(
        "_last_threads", [] { return lastStats.nScanThreads; },
        "For the package's tests: the threads the last call on this thread that takes threads= "
        "read or marked on.");
}

}  // namespace

}  // namespace tree_condense::python

// The name _core must match that of the built extension file, since Python looks in it for an init
// function made from that name. defineModule has internal linkage but can be named here because
// this is the same translation unit.
PYBIND11_MODULE(_core, module) { tree_condense::python::defineModule(module); }
