// The settings folder's removal and re-creation on this computer's file system, with
// real links where the system can make them, and a wrapper that makes one call fail.
#include "printer/winspool/settings_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "base/file.h"
#include "test_support/temp_dir.h"

namespace larkspire::printer::winspool {
namespace {

namespace fs = std::filesystem;

// The system's calls, except that the one named by (call, path) fails. It counts the
// entries left open, since a failed walk must still close what it opened.
class faultyFS : public treeFS {
 public:
  std::map<std::pair<std::string, std::string>, Error> fail;
  int open_entries = 0;

  Result<std::unique_ptr<openEntry>> openNoFollow(const std::string& path) override {
    if (Error err = failure("open", path)) return err;
    auto entry = systemTreeFS().openNoFollow(path);
    if (!entry) return entry.error();
    ++open_entries;
    return std::unique_ptr<openEntry>(
        std::make_unique<faultyEntry>(*this, path, std::move(*entry)));
  }
  Error remove(const std::string& path) override {
    if (Error err = failure("delete", path)) return err;
    return systemTreeFS().remove(path);
  }
  Error createProtected(const std::string& path) override {
    return systemTreeFS().createProtected(path);
  }
  bool notExist(const Error& err) const override { return systemTreeFS().notExist(err); }

 private:
  class faultyEntry : public openEntry {
   public:
    faultyEntry(faultyFS& fs, std::string path, std::unique_ptr<openEntry> inner)
        : fs_(fs), path_(std::move(path)), inner_(std::move(inner)) {}
    ~faultyEntry() override { close(); }
    bool folder() const override { return inner_->folder(); }
    Result<std::vector<std::string>> list() override {
      if (Error err = fs_.failure("list", path_)) return err;
      return inner_->list();
    }
    Error close() override {
      if (!std::exchange(open_, false)) return {};
      --fs_.open_entries;
      Error err = inner_->close();
      if (Error injected = fs_.failure("close", path_)) return injected;
      return err;
    }

   private:
    faultyFS& fs_;
    const std::string path_;
    std::unique_ptr<openEntry> inner_;
    bool open_ = true;
  };

  Error failure(const std::string& call, const std::string& path) const {
    auto it = fail.find({call, path});
    return it == fail.end() ? Error() : it->second;
  }
};

class SettingsDirTest : public ::testing::Test {
 protected:
  // root/sumatra is the folder; root/outside holds what links point to.
  fs::path dir() const { return tmp_.path() / "sumatra"; }
  fs::path outside() const { return tmp_.path() / "outside"; }
  std::string dirText() const { return PathString(dir()); }

  static void write(const fs::path& p) { std::ofstream(p) << "keep"; }

  // A folder "docs" with a file and a file "note.txt" beside it, under outside().
  void makeOutside() const {
    fs::create_directories(outside() / "docs");
    write(outside() / "docs" / "a.txt");
    write(outside() / "note.txt");
  }

  // Whether the system lets this process make symbolic links; Wine's
  // CreateSymbolicLinkW is a stub, and Windows asks for a privilege or developer mode.
  static bool linksWork(const fs::path& scratch) {
    std::error_code ec;
    fs::create_directory_symlink(scratch, scratch.parent_path() / "probe-link", ec);
    fs::remove(scratch.parent_path() / "probe-link");
    return !ec;
  }

  TempDir tmp_;
};

TEST_F(SettingsDirTest, MakesAnEmptyFolderWhereverNothingOrATreeWas) {
  // Nothing there yet.
  ASSERT_FALSE(secureDir(dirText())) << "first start";
  EXPECT_TRUE(fs::is_directory(dir()));
  EXPECT_TRUE(FileNames(dir()).empty());

  // Settings from the last run, nested, and an empty folder.
  fs::create_directories(dir() / "cache" / "thumbs" / "deep");
  fs::create_directories(dir() / "empty");
  write(dir() / "SumatraPDF-settings.txt");
  write(dir() / "cache" / "thumbs" / "1.png");
  write(dir() / "cache" / "thumbs" / "deep" / "2.png");
  Error err = secureDir(dirText());
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(FileNames(dir()).empty());

  // A file where the folder belongs.
  fs::remove(dir());
  write(dir());
  err = secureDir(dirText());
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(fs::is_directory(dir()));

#ifndef _WIN32
  EXPECT_EQ(fs::status(dir()).permissions(), fs::perms::owner_all);
#endif
}

TEST_F(SettingsDirTest, LinksAreRemovedAsThemselvesAndWhatTheyPointToStays) {
  makeOutside();
  if (!linksWork(outside())) {
    GTEST_SKIP() << "this system makes no symbolic links for this process (Wine's "
                    "CreateSymbolicLinkW is a stub; Windows wants a privilege)";
  }
  // Each case builds what is in the folder's place (dir) from what is outside (out).
  using layout = std::function<void(const fs::path& dir, const fs::path& out)>;
  const struct {
    const char* name;
    layout make;
  } cases[] = {
      {"the folder is a link to a folder with a file",
       [](const fs::path& dir, const fs::path& out) {
         fs::create_directory_symlink(out / "docs", dir);
       }},
      {"the folder is a link to a file",
       [](const fs::path& dir, const fs::path& out) { fs::create_symlink(out / "note.txt", dir); }},
      {"links inside the folder, to a folder, a file and nothing, one level down too",
       [](const fs::path& dir, const fs::path& out) {
         fs::create_directories(dir / "sub");
         fs::create_directory_symlink(out / "docs", dir / "docs");
         fs::create_symlink(out / "note.txt", dir / "note.txt");
         fs::create_symlink(out / "gone", dir / "dangling");
         fs::create_directory_symlink(out, dir / "sub" / "up");
         write(dir / "sub" / "own.txt");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(dir(), ec);
    c.make(dir(), outside());
    Error err = secureDir(dirText());
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir())));
    EXPECT_TRUE(FileNames(dir()).empty());
    EXPECT_EQ(FileNames(outside()), (std::vector<std::string>{"docs", "note.txt"}));
    EXPECT_EQ(FileNames(outside() / "docs"), std::vector<std::string>{"a.txt"});
  }
}

TEST_F(SettingsDirTest, TheFirstFailureEndsTheWalkWithItsContext) {
  fs::create_directories(dir() / "cache");
  write(dir() / "cache" / "1.png");
  const std::string cache = PathString(dir() / "cache");
  const std::string png = PathString(dir() / "cache" / "1.png");
  const Error denied = Error::New("access denied");
  const struct {
    const char* call;
    std::string path;
    bool cache_stays;  // whether the walk ends before the cache folder is deleted
  } cases[] = {
      {"list", dirText(), true},   {"open", cache, true},        {"list", cache, true},
      {"delete", png, true},       {"close", cache, true},       {"delete", cache, true},
      {"close", dirText(), false}, {"delete", dirText(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + c.path);
    fs::create_directories(dir() / "cache");
    write(dir() / "cache" / "1.png");
    faultyFS faulty;
    faulty.fail[{c.call, c.path}] = denied.Wrap(std::string(c.call) + " " + c.path);
    Error err = secureDir(faulty, dirText());
    EXPECT_EQ(err.message(),
              "remove old " + dirText() + ": " + c.call + " " + c.path + ": access denied");
    EXPECT_TRUE(err.Is(denied));
    EXPECT_EQ(faulty.open_entries, 0);
    EXPECT_TRUE(fs::is_directory(dir()));
    EXPECT_EQ(fs::exists(dir() / "cache"), c.cache_stays);
  }
}

TEST_F(SettingsDirTest, DeletingWhatIsNotThereSucceeds) {
  for (const fs::path& p : {dir(), dir() / "no such folder" / "x"}) {
    SCOPED_TRACE(PathString(p));
    const Error gone = systemTreeFS().remove(PathString(p));
    EXPECT_NE(gone.message().find(PathString(p) + ": "), std::string::npos) << gone.message();
    EXPECT_TRUE(systemTreeFS().notExist(gone));
    EXPECT_FALSE(deleteNoFollow(systemTreeFS(), PathString(p)));
    EXPECT_FALSE(removeTree(systemTreeFS(), PathString(p)));
  }
}

TEST_F(SettingsDirTest, CreationFailureNamesTheFolder) {
  write(tmp_.path() / "file");
  const std::string below_file = PathString(tmp_.path() / "file" / "sumatra");
  Error err = secureDir(below_file);
  EXPECT_TRUE(err.message().starts_with("create " + below_file + ": ")) << err.message();
  EXPECT_NE(err.Code(), 0);
}

}  // namespace
}  // namespace larkspire::printer::winspool
