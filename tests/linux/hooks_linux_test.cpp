// Which files may carry hooks on Linux: only root may change the file, its
// folder, and the folders above it (a sticky folder like /tmp above is
// fine); otherwise the start is refused with the file and the reason.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "main/hooks.h"
#include "test_util.h"

namespace bt::mainpkg {
namespace {

TEST(HooksLinuxTest, OnlyRootMayChangeAFileWithHooks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  struct Case {
    const char* name;
    mode_t fileMode, dirMode, topMode;
    uid_t fileOwner, dirOwner;
    bool viaLink;      // named through a link in a folder every user may write
    const char* why;   // "" for accepted; else the end of the error
  };
  const Case cases[] = {
      {"root's file in root's folder", 0600, 0755, 0755, 0, 0, false, ""},
      {"readable by all", 0644, 0700, 0755, 0, 0, false, ""},
      {"sticky folder above", 0644, 0755, 01777, 0, 0, false, ""},
      {"group may write the file", 0664, 0755, 0755, 0, 0, false, "%F is writable by its group"},
      {"every user may write the file", 0646, 0755, 0755, 0, 0, false, "%F is writable by every user"},
      {"group may write the folder", 0644, 0775, 0755, 0, 0, false, "%D is writable by its group"},
      {"a sticky own folder is no excuse", 0644, 01777, 0755, 0, 0, false, "%D is writable by every user"},
      {"every user may write a folder above", 0644, 0755, 0777, 0, 0, false, "%T is writable by every user"},
      {"another user's file", 0644, 0755, 0755, 65534, 0, false, "%F belongs to user 65534, not root"},
      {"another user's folder", 0644, 0755, 0755, 0, 65534, false, "%D belongs to user 65534, not root"},
      {"a link others may replace", 0644, 0755, 0755, 0, 0, true, "%L is writable by every user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir tmp;
    const std::string top = tmp.File("top"), dir = top + "/conf", file = dir + "/t.conf";
    const std::string links = tmp.File("links"), link = links + "/t.conf";
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(testutil::WriteWholeFile(file, "[Interface]\n"));
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(top.c_str(), c.topMode), 0);
    ASSERT_EQ(chmod(dir.c_str(), c.dirMode), 0);
    ASSERT_EQ(chmod(file.c_str(), c.fileMode), 0);
    ASSERT_EQ(chown(file.c_str(), c.fileOwner, 0), 0);
    ASSERT_EQ(chown(dir.c_str(), c.dirOwner, 0), 0);
    std::string given = file;
    if (c.viaLink) {
      std::filesystem::create_directories(links);
      ASSERT_EQ(chmod(links.c_str(), 0777), 0);
      std::filesystem::create_symlink(file, link);
      given = link;
    }
    Error err = CheckAdminOnlyFile(given);
    if (std::string(c.why).empty()) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    std::string why = c.why;
    for (auto [mark, path] : {std::pair{"%F", file}, {"%D", dir}, {"%T", top}, {"%L", links}}) {
      if (size_t at = why.find(mark); at != std::string::npos) why.replace(at, 2, path);
    }
    EXPECT_EQ(err.message(), given +
                                 " has hooks (PreUp, PostUp, PreDown, PostDown), which run as root, but others than "
                                 "root may change it: " +
                                 why);
  }
}

}  // namespace
}  // namespace bt::mainpkg
