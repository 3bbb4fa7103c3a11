/*
 * Implements the stream interfaces: an in-memory reader and writer, plus a buffered reader and
 * writer layered over another stream. BufferedReader holds the unread bytes r_ to w_ of buf_ and
 * refills only once they are all consumed. BufferedWriter gathers n_ bytes before handing them to
 * dst_. Both latch the first error from the underlying stream in sticky_ and return it from every
 * later call, and both zero their buffers on destruction.
 */
#include "base/bytestream.h"

#include <algorithm>
#include <cstring>

#include "base/wipe.h"

namespace bt {

namespace {

// A source that keeps returning nothing, and no error, is broken; give up
// rather than spin.
const Error& ErrNoProgress() {
  static const Error e = Error::New("multiple Read calls return no data or error");
  return e;
}
constexpr int kMaxEmptyReads = 100;

}  // namespace

const Error& ErrLineTooLong() {
  static const Error e = Error::New("line too long");
  return e;
}

StreamResult StringByteReader::Read(std::span<uint8_t> buf) {
  if (text_.empty()) return {0, ErrEOF};
  const size_t n = std::min(buf.size(), text_.size());
  std::memcpy(buf.data(), text_.data(), n);
  text_.remove_prefix(n);
  return {n, {}};
}

StreamResult StringByteWriter::Write(std::span<const uint8_t> buf) {
  out_.append(reinterpret_cast<const char*>(buf.data()), buf.size());
  return {buf.size(), {}};
}

// ---- BufferedReader -------------------------------------------------------------

BufferedReader::BufferedReader(ByteReader& src, size_t size) : src_(src), buf_(size > 0 ? size : kDefaultSize) {}

BufferedReader::~BufferedReader() { SecureZero(buf_); }

Error BufferedReader::Fill() {
  // Once an error is latched the source is never read again.
  if (sticky_) return sticky_;
  // Fill runs only after everything buffered was consumed, so restarting at offset 0 loses
  // nothing.
  r_ = w_ = 0;
  for (int i = 0; i < kMaxEmptyReads; i++) {
    StreamResult res = src_.Read(buf_);
    if (res.n > 0) {
      // Clamped in case a source reports more bytes than the buffer holds.
      w_ = std::min(res.n, buf_.size());
      return Error();
    }
    if (res.err) {
      sticky_ = res.err;
      return sticky_;
    }
  }
  sticky_ = ErrNoProgress();
  return sticky_;
}

StreamResult BufferedReader::Read(std::span<uint8_t> buf) {
  // An empty request returns nothing without touching the source, even at end of input.
  if (buf.empty()) return {0, {}};
  if (r_ == w_) {
    if (Error err = Fill()) return {0, err};
  }
  // Serves only what is already buffered, with at most one source read per call, so a short count
  // is normal.
  const size_t n = std::min(buf.size(), w_ - r_);
  std::memcpy(buf.data(), buf_.data() + r_, n);
  r_ += n;
  return {n, {}};
}

Error BufferedReader::ReadByte(uint8_t& b) {
  if (r_ == w_) {
    if (Error err = Fill()) return err;
  }
  b = buf_[r_++];
  return Error();
}

Error BufferedReader::ReadLine(std::string& line, size_t maxLen) {
  line.clear();
  for (;;) {
    const size_t avail = w_ - r_;
    if (avail > 0) {
      const uint8_t* start = buf_.data() + r_;
      const auto* nl = static_cast<const uint8_t*>(std::memchr(start, '\n', avail));
      const size_t content = nl ? static_cast<size_t>(nl - start) : avail;
      // The limit counts bytes before the line feed: with maxLen 4, "abcd\n" is taken whole as 5
      // bytes, while "abcde\n" yields "abcd" and leaves "e\n" unread.
      if (line.size() + content > maxLen) {
        const size_t k = maxLen - line.size();
        line.append(reinterpret_cast<const char*>(start), k);
        r_ += k;
        return ErrLineTooLong();
      }
      const size_t take = nl ? content + 1 : avail;
      line.append(reinterpret_cast<const char*>(start), take);
      r_ += take;
      if (nl) return Error();
    }
    // Reached only with the buffer drained; on ErrEOF `line` keeps the partial line read so far.
    if (Error err = Fill()) return err;
  }
}

// ---- BufferedWriter -------------------------------------------------------------

BufferedWriter::BufferedWriter(ByteWriter& dst, size_t size)
    : dst_(dst), buf_(size > 0 ? size : BufferedReader::kDefaultSize) {}

BufferedWriter::~BufferedWriter() { SecureZero(buf_); }

StreamResult BufferedWriter::Write(std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    if (sticky_) return {done, sticky_};
    const size_t left = buf.size() - done;
    // Skipping the copy keeps byte order, since nothing is buffered, and the data would fill the
    // buffer anyway.
    if (n_ == 0 && left >= buf_.size()) {
      StreamResult res = dst_.Write(buf.subspan(done));
      done += res.n;
      if (res.err) {
        sticky_ = res.err;
        return {done, sticky_};
      }
      continue;
    }
    const size_t k = std::min(left, buf_.size() - n_);
    std::memcpy(buf_.data() + n_, buf.data() + done, k);
    n_ += k;
    done += k;
    // A full buffer is flushed at once, so the next iteration always has room.
    if (n_ == buf_.size()) {
      if (Error err = Flush()) return {done, err};
    }
  }
  return {done, {}};
}

Error BufferedWriter::Flush() {
  if (sticky_) return sticky_;
  if (n_ == 0) return Error();
  StreamResult res = dst_.Write(std::span<const uint8_t>(buf_.data(), n_));
  // Wiped and emptied whether or not the write succeeded; on failure the error is latched and
  // these bytes are not retried.
  SecureZero(buf_.data(), n_);
  n_ = 0;
  if (res.err) sticky_ = res.err;
  return sticky_;
}

}  // namespace bt
