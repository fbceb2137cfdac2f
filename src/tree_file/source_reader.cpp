#include "tree_file/source_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>

#include "tree_condense/error.h"
#include "tree_file/descriptor.h"

namespace tree_condense::detail {

// A stream at its end stays there, as it would for fread.
SourceReader::SourceReader(const TreeSource& source)
    : file_(source.fd >= 0 ? nullptr : source.file),
      stream_(source.fd >= 0 || source.file != nullptr ? nullptr : source.stream),
      text_(source.text),
      fd_(source.fd >= 0           ? source.fd
          : source.file != nullptr ? fileno(source.file)
                                   : -1),
      inMemory_(source.inMemory()),
      atEnd_(file_ != nullptr && std::feof(file_) != 0) {}

// Once its descriptor has been read behind it, a stream's own idea of its
// position is stale: a seekable one is brought back to where the reads
// stopped, so that ftell and later reads agree with them.
SourceReader::~SourceReader() {
    if (!readBehindStdio_) return;
    if (const off_t at = lseek(fd_, 0, SEEK_CUR); at >= 0) fseeko(file_, at, SEEK_SET);
}

std::size_t SourceReader::read(char* buffer, std::size_t size) {
    if (inMemory_) {
        const std::size_t got = std::min(size, text_.size());
        if (got > 0) std::memcpy(buffer, text_.data(), got);
        text_.remove_prefix(got);
        return got;
    }
    if (atEnd_) return 0;
    const std::size_t got = stream_ != nullptr ? readStream(buffer, size)
                            : file_ != nullptr ? readStdio(buffer, size)
                                               : readSome(fd_, buffer, size);
    if (got == 0) atEnd_ = true;
    return got;
}

bool SourceReader::ready() const {
    if (atEnd_ || inMemory_) return true;
    if (stream_ != nullptr) return stream_->rdbuf()->in_avail() != 0;
#ifdef __GLIBC__
    if (file_ != nullptr && stdioHeld() > 0) return true;
#else
    if (file_ != nullptr) return false;  // fread waits for a whole block
#endif
    pollfd poller{fd_, POLLIN, 0};
    return ::poll(&poller, 1, 0) != 0;
}

// From a stdio stream. On glibc: first what stdio holds, which its public
// getc macro reads between _IO_read_ptr and _IO_read_end; once that is
// empty, one getc, which moves on from an ungetc's area to the main one
// or else reads the descriptor once, and what came with it. Then stdio
// holds nothing more, and the descriptor is read like any other.
// Elsewhere fread, which on a pipe waits for a whole block or the end.
std::size_t SourceReader::readStdio(char* buffer, std::size_t size) {
#ifdef __GLIBC__
    if (fd_ >= 0) {
        if (const std::size_t nHeld = stdioHeld(); nHeld > 0) {
            return std::fread(buffer, 1, std::min(nHeld, size), file_);
        }
        if (stdioDrained_) {
            readBehindStdio_ = true;
            return readSome(fd_, buffer, size);
        }
        const int c = std::getc(file_);
        if (c == EOF) return stdioFailed();
        buffer[0] = static_cast<char>(c);
        stdioDrained_ = true;
        return 1 + std::fread(buffer + 1, 1, std::min(stdioHeld(), size - 1), file_);
    }
#endif
    const std::size_t got = std::fread(buffer, 1, size, file_);
    if (got == 0) return stdioFailed();
    atEnd_ = std::feof(file_) != 0;  // the bytes it gave are still read
    return got;
}

#ifdef __GLIBC__
std::size_t SourceReader::stdioHeld() const {
    const std::ptrdiff_t nHeld = file_->_IO_read_end - file_->_IO_read_ptr;
    return nHeld > 0 ? static_cast<std::size_t>(nHeld) : 0;
}
#endif

// 0 at the end of a stream; throws ReadFailure when it failed instead.
std::size_t SourceReader::stdioFailed() const {
    if (std::ferror(file_)) {
        throw ReadFailure(ErrorKind::kReadFailed, std::strerror(errno),
                          ErrorDetails::ofSystemError(errno));
    }
    return 0;
}

// From an istream: what it holds or knows to be ready; when that is
// nothing, one byte, which waits for the input as any read does, and
// whatever came with it.
std::size_t SourceReader::readStream(char* buffer, std::size_t size) {
    auto got =
        static_cast<std::size_t>(stream_->readsome(buffer, static_cast<std::streamsize>(size)));
    if (got == 0 && stream_->good()) {
        stream_->read(buffer, 1);
        got = static_cast<std::size_t>(stream_->gcount());
        if (got == 1) {
            got += static_cast<std::size_t>(
                stream_->readsome(buffer + 1, static_cast<std::streamsize>(size - 1)));
        }
    }
    if (got == 0 && stream_->bad()) {
        throw ReadFailure(ErrorKind::kReadFailed, "the stream failed");
    }
    return got;
}

}  // namespace tree_condense::detail
