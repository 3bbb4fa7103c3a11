// The configuration protocol on a connection: operation words, each
// operation's "errno=" reply, and the end of the connection.
#include <string>
#include <string_view>

#include "device/device.h"
#include "device/uapi.h"

namespace bt::device {

namespace {

// An operation word is "get=1" or "set=1"; a line this long is none of them,
// and reading it to its end would let a client grow the buffer at will.
constexpr size_t kMaxOperationLine = 4096;

void WriteText(ByteWriter& w, std::string_view text) {
  w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace

void IpcHandle(Device& device, ipc::Conn& conn) {
  {
    BufferedReader reader(conn);
    BufferedWriter writer(conn);
    std::string op;
    for (;;) {
      Error err = reader.ReadLine(op, kMaxOperationLine);
      if (err && !(err == ErrLineTooLong())) break;

      IPCError status;
      if (!err && op == "set=1\n") {
        status = IpcSetOperation(device, reader);
      } else if (!err && op == "get=1\n") {
        // The request ends with an empty line.
        uint8_t next = 0;
        if (reader.ReadByte(next)) break;
        status = next == '\n'
                     ? IpcGetOperation(device, writer)
                     : IpcErrorf(IpcErrorInvalid, "trailing character in UAPI get: %s", QuoteByteLiteral(next));
      } else {
        // The log line is the operation without its line feed.
        std::string_view shown(op);
        if (!shown.empty() && shown.back() == '\n') shown.remove_suffix(1);
        device.env().log().Errorf("invalid UAPI operation: %v", RedactSecretLine(shown));
        break;
      }

      if (status) {
        device.env().log().Errorf("%v", status);
        WriteText(writer, Sprintf("errno=%d\n\n", status.ErrorCode()));
      } else {
        WriteText(writer, "errno=0\n\n");
      }
      // A failed write shows up as a failed read of the next operation.
      (void)writer.Flush();
    }
  }
  (void)conn.Close();
}

}  // namespace bt::device
