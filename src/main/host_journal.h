// The journal of the changes a run makes to the host (routes, the server's
// host route, DNS registrations, a replaced resolver file), so that a run
// that ends without its clean-up (killed, power cut) leaves nothing behind:
// the next `start` or `stop` undoes what it recorded.
//
// Each change is recorded, with what undoes it, and the record is on disk
// (flushed) BEFORE the change is made; once the change has been tried, a
// second record says whether it was made. A change whose outcome was never
// recorded (the run died while making it) is undone too: leaving a route
// that may exist costs more than a failed delete.
//
// The file lives in a folder only root (Linux: /run/brenskal-tunnel) or the
// administrators and the system account (Windows: brenskal-tunnel in
// ProgramData, shared with the service's other files) can write, because its records are replayed
// with their rights. Replay runs only the tools the host network code runs.
//
// Format, one record a line, fields separated by blanks, each field with
// bytes at or below the blank, '%' and DEL written as %XX:
//
//   brenskal-tunnel host journal 1
//   owner PID START             the run that writes it (START tells a later
//                               process with the same id apart)
//   do N PROGRAM ARG...         change N is about to be made; this undoes it
//   made N | failed N           change N was made / was not made
//   undone N                    change N has been undone
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/result.h"
#include "main/hostnet.h"

namespace bt::mainpkg {

// An undo action: a program and its arguments, or kRestoreFileAction with
// the file, the saved original and the copy of what was written in its
// place.
using UndoAction = std::vector<std::string>;
inline constexpr char kRestoreFileAction[] = ":restore-file";

class HostJournal {
 public:
  // With an empty `path` the journal is kept in memory only.
  HostJournal(std::string path, CommandRunner& runner, const Logger& log);

  // Undoes what a run that is gone left in the journal, newest first, and
  // removes it. A journal of a run still alive is left alone (error).
  Error UndoLeft();

  // Starts this run's journal; fails when another run's journal is there.
  Error Begin();
  // Records that a change is about to be made and what undoes it; the
  // record is on disk when this returns. Returns the change's number.
  Result<int> Intend(const UndoAction& undo);
  // Records whether change `step` was made. A change that was not made is
  // not undone.
  void Settle(int step, bool made);
  // Undoes change `step` alone, if it was made: a change replaced by a
  // newer one (a host route that moved).
  void Undo(int step);
  // Undoes every change made, newest first, then removes the journal.
  void UndoAll();

  const std::string& path() const { return path_; }

 private:
  struct Step {
    int n = 0;
    UndoAction undo;
    enum { kUnknown, kMade, kFailed, kUndone } state = kUnknown;
  };
  Error Append(const std::string& line);
  void Run(const Step& s);

  std::string path_;
  CommandRunner& runner_;
  Logger log_;
  bool begun_ = false;
  std::vector<Step> steps_;
};

// Encoding of the journal's fields and the parsing of a whole journal
// (tests).
std::string EncodeJournalField(std::string_view s);
struct ParsedJournal {
  std::string owner;  // "PID START"; empty when not recorded
  struct Entry {
    int n = 0;
    UndoAction undo;
    bool failed = false;
    bool undone = false;
  };
  std::vector<Entry> entries;  // in the order recorded
};
ParsedJournal ParseJournal(std::string_view text);

// The programs a journal may run to undo a change.
bool AllowedUndoProgram(const std::string& program);

// ---------------------------------------------------------------------------
// Platform parts (host_journal_linux.cpp, host_journal_windows.cpp).

// The folder that holds the journal, created if missing; an existing one
// that others could write is refused.
Result<std::string> HostStateDir();
// The journal of the adapter `name` in `dir`.
std::string HostJournalPath(const std::string& dir, const std::string& name);
// Appends `text` to the file, creating it writable by its owner only, and
// flushes it to the disk.
Error AppendDurable(const std::string& path, std::string_view text);
// The whole file; `*exists` false (and no error) when it is not there.
Result<std::string> ReadStateFile(const std::string& path, bool* exists);
Error RemoveStateFile(const std::string& path);
// "PID START" of this process, and whether the process so named still runs.
std::string CurrentRunIdentity();
bool RunIdentityAlive(const std::string& identity);
// Writes `saved` back over `target` (in place, never through a link) if
// `target` still holds what `ours` holds; otherwise leaves it (someone
// changed it since) and says so.
Error RestoreFile(const std::string& target, const std::string& saved, const std::string& ours, const Logger& log);

// Replays and removes the journal that a run of the adapter `adapter` which
// is gone left in the system folder. Used by `stop` after the service has
// gone.
void UndoLeftHostChanges(const std::string& adapter, const Logger& log);

}  // namespace bt::mainpkg
