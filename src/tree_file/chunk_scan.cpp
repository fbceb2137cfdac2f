// A chunk's scan: the byte-wise reader and the record parser over text in
// memory, stopping at the text's end with the state the next chunk starts in.
#include "tree_file/chunk_scan.h"

#include <algorithm>

#include "tree_file/record_parser.h"
#include "tree_file/tree_scanner.h"

namespace tree_condense::detail {

Field fieldAfter(Field next, std::uint64_t n) {
    // The header's numbers come once; from the tail on the fields cycle.
    for (; n > 0 && (next == Field::kTreeCost || next == Field::kRootNode); --n) {
        next = next == Field::kTreeCost ? Field::kRootNode : Field::kTailNode;
    }
    constexpr Field kCycle[] = {Field::kTailNode, Field::kHeadNode, Field::kEdgeCost};
    const std::uint64_t at = next == Field::kHeadNode ? 1 : next == Field::kEdgeCost ? 2 : 0;
    return kCycle[(at + n) % 3];
}

std::uint64_t countDigitRuns(std::string_view text) noexcept {
    std::uint64_t nRuns = 0;
    bool inRun = false;
    for (const char c : text) {
        const bool digit = isDigit(static_cast<unsigned char>(c));
        nRuns += digit && !inRun;
        inRun = digit;
    }
    return nRuns;
}

ChunkScan TreeScanner::readChunk(const ScanState& start, bool final, std::size_t nSlotsLeft,
                                 Edge* out, long* outLines) noexcept {
    stopAtEnd_ = !final;
    if (start.offset != 0) nRefills_ = 2;  // not the input's start
    line_ = start.line;
    afterNewline_ = start.afterNewline;
    ChunkScan result;
    std::size_t& nOut = result.nRecords;
    // What the header or the record being read holds so far.
    std::int32_t cost = start.arValues[0];
    Edge record;
    record.fromIdx = start.arValues[0];
    record.toIdx = start.arValues[1];
    long recordLine = start.recordLine;
    // A read stopped: at the end of the text, which is where the chunk ends,
    // or at what the reader fails on.
    const auto stopped = [&]() -> ChunkScan& {
        if (failure_.kind == ScanFailure::Kind::kTextEnd) {
            result.endedInRecord = true;
            noteEnd(result, cost, record, recordLine);
        } else {
            result.failure = failure_;
        }
        return finishChunk(result, start);
    };
    const auto store = [&] {
        if (nOut == nSlotsLeft) {
            failure_.kind = ScanFailure::Kind::kTooManyRecords;
            failure_.line = recordLine;
            return false;
        }
        if (outLines != nullptr) outLines[nOut] = recordLine;
        out[nOut++] = record;
        return true;
    };
    Field next = start.next;
    if (next == Field::kTreeCost) {
        if (!readInt(Field::kTreeCost, true, cost)) return stopped();
        next = Field::kRootNode;
    }
    if (next == Field::kRootNode) {
        if (!readInt(Field::kRootNode, true, result.rootNodeIdx)) return stopped();
        result.cost = cost;
        result.header = true;
        next = Field::kTailNode;
    }
    // The record the chunk began inside.
    if (next != Field::kTailNode) {
        const Step step = readRecord(next, record, &recordLine);
        if (step == Step::kStopped) return stopped();
        if (step == Step::kTerminator) {
            result.terminator = true;
            return finishChunk(result, start);
        }
        if (!store()) return stopped();
    }
    for (;;) {
        // A record's line is that of its first number, so with lines wanted
        // the parser is given one record at a time, after the white space
        // before it.
        std::size_t nMost = nSlotsLeft - nOut;
        if (outLines != nullptr) {
            skipSpace();
            recordLine = line_;
            nMost = std::min<std::size_t>(nMost, 1);
        }
        if (const char* limit = parserLimit(); next_ < limit) {
            const RecordRun run = outLines != nullptr
                                      ? parseRecordsPortable(next_, limit, out + nOut, nMost)
                                      : parseRecords(next_, limit, out + nOut, nMost);
            if (run.nRecords > 0 || run.terminator) {
                if (outLines != nullptr && run.nRecords > 0) outLines[nOut] = recordLine;
                commit(run.next, run.nLines);
                nOut += run.nRecords;
                nNumbers_ += 3 * run.nRecords + (run.terminator ? 2 : 0);
                result.nParsedRecords += run.nRecords;
                result.nVectorRecords += run.nVectorRecords;
                if (run.terminator) {
                    result.terminator = true;
                    break;
                }
                continue;
            }
        }
        // A chunk cut after a line break mostly ends here, before a record.
        if (endsBeforeRecord()) {
            reading_ = Field::kTailNode;
            atNumberStart_ = true;
            noteEnd(result, cost, record, recordLine);
            return finishChunk(result, start);
        }
        const Step step = readRecord(Field::kTailNode, record, &recordLine);
        if (step == Step::kStopped) return stopped();
        if (step == Step::kTerminator) {
            result.terminator = true;
            break;
        }
        if (!store()) return stopped();
    }
    return finishChunk(result, start);
}

// Where a chunk's scan stopped at the end of its text.
void TreeScanner::noteEnd(ChunkScan& result, std::int32_t cost, const Edge& record,
                          long recordLine) const {
    // Only just before a number is where the scan stands known.
    result.complete = atNumberStart_;
    result.end.next = reading_;
    result.end.arValues[0] = reading_ == Field::kRootNode ? cost : record.fromIdx;
    result.end.arValues[1] = record.toIdx;
    result.end.recordLine = recordLine;
}

// Steps over white space, as the next number's read would, and says whether
// the chunk's text ends there.
bool TreeScanner::endsBeforeRecord() {
    if (!stopAtEnd_) return false;
    while (next_ != end_ && isSpace(static_cast<unsigned char>(*next_))) {
        skip(static_cast<unsigned char>(*next_));
    }
    return next_ == end_;
}

ChunkScan& TreeScanner::finishChunk(ChunkScan& result, const ScanState& start) const {
    result.end.offset = start.offset + static_cast<std::uint64_t>(next_ - start_);
    result.end.line = line_;
    result.end.afterNewline = afterNewline_;
    result.nNumbers = nNumbers_;
    return result;
}

ChunkScan scanChunk(std::string_view text, const ScanState& start, bool final,
                    std::size_t nSlotsLeft, Edge* out, long* outLines) noexcept {
    TreeScanner scanner(text, true);
    return scanner.readChunk(start, final, nSlotsLeft, out, outLines);
}

}  // namespace tree_condense::detail
