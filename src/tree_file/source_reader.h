// The bytes of a tree file as the reader takes them: from an open descriptor,
// a stdio stream, an istream or text in memory, each read what one read(2)
// (or the stream) gives.
#pragma once

#include <cstddef>
#include <cstdio>
#include <iosfwd>
#include <string_view>

namespace tree_condense::detail {

// A tree file to read: an open descriptor, stdio stream or istream, read from
// where it stands a block at a time, each block what one read gives; or else
// text in memory. A descriptor (fd >= 0) comes first, then file, then stream.
struct TreeSource {
    static TreeSource ofDescriptor(int fd) {
        TreeSource source;
        source.fd = fd;
        return source;
    }
    static TreeSource ofFile(std::FILE* file) {
        TreeSource source;
        source.file = file;
        return source;
    }
    static TreeSource ofStream(std::istream& stream) {
        TreeSource source;
        source.stream = &stream;
        return source;
    }
    static TreeSource ofText(std::string_view text) {
        TreeSource source;
        source.text = text;
        return source;
    }

    bool inMemory() const { return fd < 0 && file == nullptr && stream == nullptr; }

    std::FILE* file = nullptr;
    std::string_view text = {};
    std::istream* stream = nullptr;
    int fd = -1;
};

// Reads a source from where it stands. A read that finds the end is final: a
// file that grows, or a terminal after its end-of-file key, is not read
// again. A stdio stream read behind its buffer is set back to where the reads
// stopped when the reader goes, if it can seek.
class SourceReader {
  public:
    explicit SourceReader(const TreeSource& source);
    ~SourceReader();
    SourceReader(const SourceReader&) = delete;
    SourceReader& operator=(const SourceReader&) = delete;

    // At most size (> 0) bytes into buffer: what one read gives, which on a
    // pipe or a terminal is what it holds; 0 at the end, and for good. Throws
    // ReadFailure (kReadFailed) when a read fails.
    std::size_t read(char* buffer, std::size_t size);
    // Whether a read would return without waiting: a regular file, text in
    // memory, a pipe holding bytes or at its end.
    bool ready() const;

  private:
    std::size_t readStdio(char* buffer, std::size_t size);
    std::size_t stdioFailed() const;
    std::size_t readStream(char* buffer, std::size_t size);
#ifdef __GLIBC__
    std::size_t stdioHeld() const;
#endif

    std::FILE* file_ = nullptr;
    std::istream* stream_ = nullptr;
    std::string_view text_;  // text in memory: what is left of it
    int fd_ = -1;            // the descriptor read, or the stdio stream's
    bool inMemory_ = false;
    bool atEnd_ = false;
    bool stdioDrained_ = false;     // a stream's buffer is empty once its bytes are taken
    bool readBehindStdio_ = false;  // a stream's descriptor was read directly
};

}  // namespace tree_condense::detail
