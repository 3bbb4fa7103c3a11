/*
 * Protects configuration text with XChaCha20-Poly1305 under a key of the user's own, kept in a
 * folder only that user may use. Protecting creates the folder and the key on first use;
 * unprotecting only reads them. A blob is a magic and version header, a random nonce, then the
 * ciphertext and its tag, with the header bound in as associated data. dpapiEncrypt and
 * dpapiDecrypt use these with the default key folder.
 */
#include "main/protector_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "base/errno_posix.h"
#include "base/format.h"
#include "crypto/crypto.h"
#include "main/platform_ops.h"

namespace bt::mainpkg {

namespace {

constexpr char kMagic[4] = {'B', 'T', 'D', 'P'};
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = sizeof kMagic + 1;
// A blob is header, nonce, text and tag: 100 bytes of text with XChaCha's 24-byte nonce give 5 +
// 24 + 100 + 16 = 145 bytes.
constexpr size_t kTagSize = 16;
constexpr size_t kKeyFileSize = crypto::kKeySize;
constexpr char kKeyName[] = "protect.key";

struct Key {
  std::array<uint8_t, crypto::kKeySize> bytes{};
  // The key bytes are zeroed when a Key goes out of scope, on error paths too.
  ~Key() { crypto::SecureZero(bytes.data(), bytes.size()); }
};

// The folder must be the user's alone: a folder others can write lets them
// swap the key file.
Error CheckPrivateDir(const std::string& dir) {
  struct stat st {};
  // lstat does not follow a link, so a symbolic link in the folder's place fails the folder test.
  if (lstat(dir.c_str(), &st) != 0) return Errorf("%s: %w", dir, ErrnoError(errno));
  if (!S_ISDIR(st.st_mode)) return Errorf("%s is not a folder", dir);
  if (st.st_uid != geteuid()) return Errorf("%s belongs to another user", dir);
  // Loose permission bits are narrowed to 0700 rather than refused; only a failing chmod is an
  // error.
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
    return Errorf("%s is open to other users: %w", dir, ErrnoError(errno));
  }
  return {};
}

Error MakePrivateDir(const std::string& dir) {
  // Parents such as ~/.local/share are made the usual way (0700 too: they
  // are the user's own data).
  for (size_t i = 1; i < dir.size(); i++) {
    // Each prefix ending before a slash is made in turn: "/home/u/.local/x" makes /home, /home/u
    // and /home/u/.local. Existing ones keep their modes.
    if (dir[i] != '/') continue;
    const std::string parent = dir.substr(0, i);
    if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
      return Errorf("mkdir %s: %w", parent, ErrnoError(errno));
    }
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Errorf("mkdir %s: %w", dir, ErrnoError(errno));
  return CheckPrivateDir(dir);
}

// Reads the key; `missing` tells a key that does not exist yet apart from
// one that cannot be used.
Error ReadKey(const std::string& path, Key* key, bool* missing) {
  *missing = false;
  // O_NOFOLLOW refuses a symbolic link as the key file.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) *missing = true;
    return Errorf("open %s: %w", path, ErrnoError(errno));
  }
  struct stat st {};
  Error err;
  // The file must be the user's own, private and exactly the key's size before any byte is read.
  if (fstat(fd, &st) != 0) err = Errorf("stat %s: %w", path, ErrnoError(errno));
  else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) err = Errorf("%s is not the user's own file", path);
  else if ((st.st_mode & 077) != 0) err = Errorf("%s is readable by other users", path);
  else if (st.st_size != static_cast<off_t>(kKeyFileSize)) err = Errorf("%s is not a key", path);
  size_t got = 0;
  while (!err && got < kKeyFileSize) {
    const ssize_t n = read(fd, key->bytes.data() + got, kKeyFileSize - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file before the whole key is a short file; an interrupted read is retried.
    if (n <= 0) err = Errorf("read %s: %w", path, n < 0 ? ErrnoError(errno) : Error::New("short file"));
    else got += static_cast<size_t>(n);
  }
  close(fd);
  return err;
}

// Writes a new key under a name of its own and links it into place: two
// processes creating the key at once agree on the one that got there first.
Error CreateKey(const std::string& dir, const std::string& path) {
  Key key;
  crypto::RandomBytes(key.bytes.data(), key.bytes.size());
  const std::string tmp = Sprintf("%s/.%s.%d", dir, kKeyName, static_cast<int64_t>(getpid()));
  // A leftover from an earlier process with the same pid would make O_EXCL fail, so it is removed
  // first.
  unlink(tmp.c_str());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("create %s: %w", tmp, ErrnoError(errno));
  Error err;
  if (write(fd, key.bytes.data(), key.bytes.size()) != static_cast<ssize_t>(key.bytes.size()) || fsync(fd) != 0) {
    err = Errorf("write %s: %w", tmp, ErrnoError(errno));
  }
  close(fd);
  // EEXIST means another process linked its key first: no error, and LoadKey then reads that key.
  if (!err && link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    err = Errorf("link %s: %w", path, ErrnoError(errno));
  }
  unlink(tmp.c_str());
  return err;
}

Error LoadKey(const std::string& dir, bool create, Key* key) {
  if (Error err = create ? MakePrivateDir(dir) : CheckPrivateDir(dir)) return err;
  const std::string path = dir + "/" + kKeyName;
  bool missing = false;
  Error err = ReadKey(path, key, &missing);
  // Only an absent key is created, and only when creating is allowed; a key that exists but fails
  // the checks is never replaced.
  if (err && missing && create) {
    if (Error c = CreateKey(dir, path)) return c;
    err = ReadKey(path, key, &missing);
  }
  return err;
}

}  // namespace

std::string DefaultProtectKeyDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as is a relative HOME.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/brenskal-tunnel";
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    home = h;
  } else if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  if (home.empty()) home = "/";
  if (home.size() > 1 && home.back() == '/') home.pop_back();
  // A trailing slash is dropped, and the root adds none: HOME=/home/u/ gives
  // /home/u/.local/share/brenskal-tunnel, and no home at all gives /.local/share/brenskal-tunnel.
  return (home == "/" ? "" : home) + "/.local/share/brenskal-tunnel";
}

Error ProtectWithKeyDir(const std::string& dir, std::string_view plain, std::string* out) {
  Key key;
  if (Error err = LoadKey(dir, true, &key)) return Errorf("cannot protect: %v", err);
  std::string blob(kHeaderSize + crypto::kXNonceSize + plain.size() + kTagSize, '\0');
  auto* p = reinterpret_cast<uint8_t*>(blob.data());
  std::copy(std::begin(kMagic), std::end(kMagic), blob.begin());
  p[sizeof kMagic] = kVersion;
  uint8_t* nonce = p + kHeaderSize;
  crypto::RandomBytes(nonce, crypto::kXNonceSize);
  // The ciphertext and tag go right after the nonce. The header is authenticated, so an altered
  // magic or version fails to open.
  crypto::XChaCha20Poly1305Seal(nonce + crypto::kXNonceSize, key.bytes.data(), nonce,
                                {reinterpret_cast<const uint8_t*>(plain.data()), plain.size()}, {p, kHeaderSize});
  *out = std::move(blob);
  return {};
}

Error UnprotectWithKeyDir(const std::string& dir, std::string_view blob, std::string* out) {
  // The smallest blob holds only header, nonce and tag, which is empty text.
  if (blob.size() < kHeaderSize + crypto::kXNonceSize + kTagSize ||
      blob.substr(0, sizeof kMagic) != std::string_view(kMagic, sizeof kMagic)) {
    return Error::New("cannot unprotect: the data is not a protected blob");
  }
  const auto* p = reinterpret_cast<const uint8_t*>(blob.data());
  if (p[sizeof kMagic] != kVersion) {
    return Errorf("cannot unprotect: unsupported blob version %d", p[sizeof kMagic]);
  }
  Key key;
  // create is false here: a missing key is an error, never a new key.
  if (Error err = LoadKey(dir, false, &key)) return Errorf("cannot unprotect: %v", err);
  const uint8_t* nonce = p + kHeaderSize;
  // sealed counts ciphertext and tag, so the text is 16 bytes shorter.
  const size_t sealed = blob.size() - kHeaderSize - crypto::kXNonceSize;
  std::string plain(sealed - kTagSize, '\0');
  if (!crypto::XChaCha20Poly1305Open(reinterpret_cast<uint8_t*>(plain.data()), key.bytes.data(), nonce,
                                     {nonce + crypto::kXNonceSize, sealed}, {p, kHeaderSize})) {
    // Whatever the failed open wrote is wiped before the buffer goes.
    crypto::SecureZero(plain.data(), plain.size());
    return Error::New("cannot unprotect: the blob was protected for another user or has been altered");
  }
  *out = std::move(plain);
  return {};
}

Error dpapiEncrypt(std::string_view plain, std::string* out) {
  return ProtectWithKeyDir(DefaultProtectKeyDir(), plain, out);
}

Error dpapiDecrypt(std::string_view blob, std::string* out) {
  return UnprotectWithKeyDir(DefaultProtectKeyDir(), blob, out);
}

}  // namespace bt::mainpkg
