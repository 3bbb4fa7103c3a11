/*
 * Keeps a journal file of host changes so a later run can undo what an earlier one left behind.
 * Before each change Intend appends "do N" with the percent-encoded undo command; Settle then
 * appends "made N" or "failed N", and undoing appends "undone N". The file starts with a fixed
 * header and an "owner" line that Begin writes on the first Intend; an empty path keeps the steps
 * in memory only. UndoLeft replays an earlier run's journal in reverse and removes it, and it must
 * run before Begin, which refuses an existing file.
 */
#include "main/host_journal.h"

#include <algorithm>
#include <charconv>

#include "base/format.h"
#include "main/text.h"
#include "main/vpn_service.h"

namespace bt::mainpkg {

namespace {

// The first line must match this text exactly, or the journal is read as empty.
constexpr char kHeader[] = "brenskal-tunnel host journal 1";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each '%' needs two hex digits after it: "a%20b" gives "a b", while "a%2" or "%zz" fail.
bool DecodeField(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return false;
    const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Runs of spaces give no empty words; encoded fields hold no spaces, so each field is one word.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> w;
  for (std::string_view f : Split(line, ' ')) {
    if (!f.empty()) w.push_back(f);
  }
  return w;
}

// The whole word must be a positive decimal number: "3" passes, but "0", "-1" and "3x" do not.
bool ParseStep(std::string_view s, int* n) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), *n);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && *n > 0;
}

std::string JoinAction(const UndoAction& a) {
  std::string s;
  for (const auto& f : a) {
    if (!s.empty()) s += ' ';
    s += f;
  }
  return s;
}

}  // namespace

// Bytes up to space, '%' and DEL become "%XX" in upper-case hex, so "a b" gives "a%20b" and "50%"
// gives "50%25"; each field stays one word on one line.
std::string EncodeJournalField(std::string_view s) {
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == '%' || c == 0x7f) {
      out += Sprintf("%%%02X", static_cast<int>(c));
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Only the first field is compared, and it must match one of these names exactly.
bool AllowedUndoProgram(const std::string& program) {
  static const char* const kAllowed[] = {"ip", "resolvectl", "resolvconf", "route", "netsh", kRestoreFileAction};
  return std::any_of(std::begin(kAllowed), std::end(kAllowed), [&](const char* p) { return program == p; });
}

// A line cut short (no line feed: the writer died while writing it) is
// ignored, and so is anything not understood.
ParsedJournal ParseJournal(std::string_view text) {
  // An entry with a field that cannot be decoded is dropped whole. "made" lines change nothing
  // here, so an entry is replayed unless it is marked failed or undone; a status line marks every
  // entry with that number.
  ParsedJournal j;
  bool header = false;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) break;
    const std::string_view line = text.substr(at, nl - at);
    at = nl + 1;
    if (!header) {
      if (line != kHeader) return {};
      header = true;
      continue;
    }
    const std::vector<std::string_view> w = Words(line);
    if (w.empty()) continue;
    int n = 0;
    if (w[0] == "owner" && w.size() == 3) {
      j.owner = std::string(w[1]) + " " + std::string(w[2]);
    } else if (w[0] == "do" && w.size() >= 3 && ParseStep(w[1], &n)) {
      ParsedJournal::Entry e;
      e.n = n;
      bool ok = true;
      for (size_t i = 2; i < w.size() && ok; i++) {
        std::string f;
        ok = DecodeField(w[i], &f);
        e.undo.push_back(std::move(f));
      }
      if (ok) j.entries.push_back(std::move(e));
    } else if (w.size() == 2 && ParseStep(w[1], &n)) {
      for (auto& e : j.entries) {
        if (e.n != n) continue;
        if (w[0] == "failed") e.failed = true;
        if (w[0] == "undone") e.undone = true;
      }
    }
  }
  return j;
}

HostJournal::HostJournal(std::string path, CommandRunner& runner, const Logger& log)
    : path_(std::move(path)), runner_(runner), log_(log) {}

// With no path or no file there is nothing to undo. Undo failures are only logged, and the file is
// removed afterwards either way.
Error HostJournal::UndoLeft() {
  if (path_.empty()) return {};
  bool exists = false;
  Result<std::string> text = ReadStateFile(path_, &exists);
  if (!text.ok()) return Errorf("cannot read the host journal: %w", text.error());
  if (!exists) return {};
  const ParsedJournal j = ParseJournal(*text);
  // A journal with no owner line, or one written by this run, is replayed; one owned by another
  // live run is left alone.
  if (!j.owner.empty() && j.owner != CurrentRunIdentity() && RunIdentityAlive(j.owner)) {
    return Errorf("the host changes of a running tunnel (process %s) are recorded in %s",
                  std::string(Split(j.owner, ' ')[0]), path_);
  }
  log_.Verbosef("hostJournal: undoing the host changes left by an earlier run (%s)", path_);
  // Steps are undone newest first, the reverse of the order they were made.
  for (auto it = j.entries.rbegin(); it != j.entries.rend(); ++it) {
    if (it->failed || it->undone) continue;
    Step s;
    s.n = it->n;
    s.undo = it->undo;
    Run(s);
  }
  if (Error err = RemoveStateFile(path_)) return Errorf("cannot remove the host journal: %w", err);
  return {};
}

Error HostJournal::Begin() {
  // Repeated calls do nothing once begun, so only the first Intend writes the header.
  if (begun_) return {};
  if (!path_.empty()) {
    bool exists = false;
    Result<std::string> text = ReadStateFile(path_, &exists);
    if (!text.ok()) return Errorf("cannot read the host journal: %w", text.error());
    if (exists) {
      const ParsedJournal j = ParseJournal(*text);
      return Errorf("the host changes of another run (process %s) are recorded in %s",
                    j.owner.empty() ? std::string("unknown") : std::string(Split(j.owner, ' ')[0]), path_);
    }
    // Header and owner go out in one append, so the owner line follows the header.
    if (Error err = Append(std::string(kHeader) + "\nowner " + CurrentRunIdentity() + "\n")) return err;
  }
  begun_ = true;
  return {};
}

Error HostJournal::Append(const std::string& line) {
  if (path_.empty()) return {};
  if (Error err = AppendDurable(path_, line)) return Errorf("cannot write the host journal: %w", err);
  return {};
}

Result<int> HostJournal::Intend(const UndoAction& undo) {
  if (Error err = Begin()) return err;
  Step s;
  // Steps are numbered upwards from 1: after steps 1 and 2 the next is 3. UndoAll clears the list,
  // so numbering starts at 1 again.
  s.n = steps_.empty() ? 1 : steps_.back().n + 1;
  s.undo = undo;
  std::string line = Sprintf("do %d", s.n);
  for (const auto& f : undo) line += " " + EncodeJournalField(f);
  line += "\n";
  // The undo line is on disk before the number is returned, so the change is made only after its
  // undo is recorded.
  if (Error err = Append(line)) return err;
  steps_.push_back(std::move(s));
  return steps_.back().n;
}

// Settle sets the in-memory state; the file records only "made" or "failed".
void HostJournal::Settle(int step, bool made) {
  for (auto& s : steps_) {
    if (s.n != step) continue;
    s.state = made ? Step::kMade : Step::kFailed;
    // Best effort: a change whose outcome is missing is undone at replay,
    // which for a change not made only fails.
    (void)Append(Sprintf("%s %d\n", made ? "made" : "failed", step));
  }
}

// A failed or already undone step is skipped, so a second Undo of one step does nothing; a step
// never settled is still undone.
void HostJournal::Undo(int step) {
  for (auto& s : steps_) {
    if (s.n != step || s.state == Step::kFailed || s.state == Step::kUndone) continue;
    Run(s);
    s.state = Step::kUndone;
    (void)Append(Sprintf("undone %d\n", s.n));
  }
}

// Newest first; afterwards the list is empty and `begun_` is reset, so the next Intend writes a
// fresh header to a new file.
void HostJournal::UndoAll() {
  for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
    if (it->state == Step::kFailed || it->state == Step::kUndone) continue;
    Run(*it);
    it->state = Step::kUndone;
    (void)Append(Sprintf("undone %d\n", it->n));
  }
  steps_.clear();
  // The file is removed only when this run created it.
  if (begun_ && !path_.empty()) {
    if (Error err = RemoveStateFile(path_)) log_.Verbosef("hostJournal: cannot remove %s: %v", path_, err);
  }
  begun_ = false;
}

void HostJournal::Run(const Step& s) {
  // Any program outside the allowed list, or an empty action, is logged and not run.
  if (s.undo.empty() || !AllowedUndoProgram(s.undo[0])) {
    log_.Verbosef("hostJournal: skipping unknown undo action %q", JoinAction(s.undo));
    return;
  }
  if (s.undo[0] == kRestoreFileAction) {
    // A restore-file action needs exactly four fields, the file and two more values; any other
    // count is skipped without a log line.
    if (s.undo.size() != 4) return;
    if (Error err = RestoreFile(s.undo[1], s.undo[2], s.undo[3], log_)) {
      log_.Verbosef("hostJournal: cannot restore %s: %v", s.undo[1], err);
    }
    return;
  }
  // The first field is the program and the rest are its arguments.
  const std::vector<std::string> args(s.undo.begin() + 1, s.undo.end());
  LogCommand(log_, s.undo[0], args, runner_.Run(s.undo[0], args, true));
}

// The journal's path comes from the host state folder and the adapter's name; any error here is
// only logged.
void UndoLeftHostChanges(const std::string& adapter, const Logger& log) {
  Result<std::string> dir = HostStateDir();
  if (!dir.ok()) {
    log.Verbosef("hostJournal: %v", dir.error());
    return;
  }
  HostJournal j(HostJournalPath(*dir, adapter), SystemCommandRunner(), log);
  if (Error err = j.UndoLeft()) log.Verbosef("hostJournal: %v", err);
}

}  // namespace bt::mainpkg
