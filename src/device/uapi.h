// The configuration protocol: "set=1" transactions of key=value lines that
// configure a device and its peers, "get=1" requests that describe the
// running device in the same kind of lines, and the framing of both on a
// byte-stream connection, each reply ending in an "errno=" line.
//
// Settings are applied line by line as they are read (except the four header
// ranges, which are checked together at the end of the transaction); a
// rejected line stops the transaction with one IPCError and leaves the lines
// before it applied.
//
// The obfuscation values (jc, jmin, jmax, s1-s4, i1-i5) are stored exactly as
// parsed, within the lower bounds the protocol checks: a junk size above the
// largest datagram, jmin above jmax, a padding that cannot fit a message
// buffer or a negative template count are accepted here and tamed where the
// engine uses them (SendPadding, LoadJunkPlan, DecoyLen in obfuscation.h), so
// a configuration that a peer of another kind accepts also loads here and the
// engine never fails on it.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/bytestream.h"
#include "device/uapi_error.h"
#include "ipc/uapi.h"

// One concern per file: uapi_error.cpp (the protocol's error and what a
// message may show of the input), uapi_set.cpp (set transactions),
// uapi_get.cpp (the get reply), uapi_conn.cpp (operations on a connection).
// The byte streams they read and write are base/bytestream.h.

namespace bt::device {

class Device;

// Bytes a set line may hold before its line feed.
inline constexpr size_t MaxUAPILineLength = 65535;

// What a set transaction held in memory for its body at most: the bytes of
// one chunk and the records of the lines whose read returned an error.
struct SetBodyFootprint {
  size_t bytes = 0;
  size_t records = 0;
};

// Runs one set transaction from the reader, up to its empty line or the end
// of the input, under the device's ipcMutex; an error is also logged through
// Errorf. The body is read in chunks of up to 16 MiB, each before the lock is
// taken, and the lock is let go while the next chunk is read, so a client
// that stalls in the middle of a body holds up nothing but its own
// transaction; the body's memory is one chunk. A body of one chunk is
// applied in one hold of the lock; a longer one a chunk at a time, in order. Reads from a
// BufferedReader consume exactly the transaction (through its empty line),
// so whatever follows stays for the next operation; after a rejected line
// the rest of the body is read and skipped, so no body line is ever taken
// for an operation. `footprint`, when given, learns the body's memory.
IPCError IpcSetOperation(Device& device, BufferedReader& r, SetBodyFootprint* footprint = nullptr);
IPCError IpcSetOperation(Device& device, ByteReader& r);
// IpcSetOperation over a text.
IPCError IpcSet(Device& device, std::string_view text);

// Writes the get reply body (the configuration lines, without the errno
// line) in one write, made after the device's locks are let go of.
IPCError IpcGetOperation(Device& device, ByteWriter& w);

// Serves get and set operations on the connection until the client closes
// it, a read fails or an unknown operation arrives; then closes it.
void IpcHandle(Device& device, ipc::Conn& conn);

}  // namespace bt::device
