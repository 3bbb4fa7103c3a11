// Byte streams: the reader and writer interfaces that connections, texts in
// memory and buffers share, and buffered reading of lines and single bytes
// over them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace bt {

// End of stream: the other side closed its end, or a text ran out.
inline const Error ErrEOF = Error::New("EOF", ErrorKind::kEndOfStream);

// What a read or write did: n bytes, and the error that stopped it.
struct StreamResult {
  size_t n = 0;
  Error err;
};

// A source of bytes: n > 0 bytes, or an error, ErrEOF at the end of the
// input.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual StreamResult Read(std::span<uint8_t> buf) = 0;
};

// A sink of bytes: writes all of buf unless it fails; n is what was written.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual StreamResult Write(std::span<const uint8_t> buf) = 0;
};

// A reader over a text in memory.
class StringByteReader final : public ByteReader {
 public:
  explicit StringByteReader(std::string_view text) : text_(text) {}
  StreamResult Read(std::span<uint8_t> buf) override;

 private:
  std::string_view text_;
};

// A writer that appends to a string.
class StringByteWriter final : public ByteWriter {
 public:
  StreamResult Write(std::span<const uint8_t> buf) override;
  std::string& str() { return out_; }

 private:
  std::string out_;
};

// "line too long": ReadLine stopped at its limit.
const Error& ErrLineTooLong();

// Buffered reading of lines and single bytes. The buffer is wiped when the
// reader goes, since what it reads may carry keys.
class BufferedReader final : public ByteReader {
 public:
  static constexpr size_t kDefaultSize = 4096;
  explicit BufferedReader(ByteReader& src, size_t size = kDefaultSize);
  ~BufferedReader() override;
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  StreamResult Read(std::span<uint8_t> buf) override;
  // Replaces `line` with the bytes up to and including the next line feed.
  // At the end of the input before a line feed, `line` holds what was read
  // and the error is ErrEOF (so `line` is empty at a clean end). When
  // `maxLen` bytes have been read without a line feed, stops there with
  // ErrLineTooLong(); the rest of that line stays unread.
  Error ReadLine(std::string& line, size_t maxLen);
  Error ReadByte(uint8_t& b);

 private:
  Error Fill();

  ByteReader& src_;
  std::vector<uint8_t> buf_;
  size_t r_ = 0;
  size_t w_ = 0;
  Error sticky_;
};

// Buffered writing; Flush hands the buffered bytes on. The buffer is wiped
// as it is handed on and when the writer goes.
class BufferedWriter final : public ByteWriter {
 public:
  explicit BufferedWriter(ByteWriter& dst, size_t size = BufferedReader::kDefaultSize);
  ~BufferedWriter() override;
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  // A write at least as large as the buffer goes straight through when
  // nothing is buffered.
  StreamResult Write(std::span<const uint8_t> buf) override;
  Error Flush();

 private:
  ByteWriter& dst_;
  std::vector<uint8_t> buf_;
  size_t n_ = 0;
  Error sticky_;
};

}  // namespace bt
