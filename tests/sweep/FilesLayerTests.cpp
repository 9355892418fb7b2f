// The files layer itself: the one rule for text that is not UTF-8, quoting for
// people, and outputs written together all or none.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "FileOptions.h"
#include "Input.h"
#include "OutputFile.h"
#include "Text.h"

namespace {

namespace fs = std::filesystem;
using namespace korvel::files;

TEST(TextTest, BytesThatAreNotUtf8AreEscapedByOneRule) {
  const struct {
    std::string in, utf8, quoted;
    bool valid;
  } cases[] = {
      {"plain", "plain", "'plain'", true},
      {"caf\xc3\xa9", "caf\xc3\xa9", "'caf\xc3\xa9'", true},            // valid UTF-8 stays
      {"caf\xe9", "caf\\xE9", "'caf\\xE9'", false},                      // a lone Latin-1 byte
      {"\xc0\xaf", "\\xC0\\xAF", "'\\xC0\\xAF'", false},                 // an overlong form
      {"\xed\xa0\x80", "\\xED\\xA0\\x80", "'\\xED\\xA0\\x80'", false},  // a surrogate
      {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80", "'\\xF4\\x90\\x80\\x80'", false},  // past U+10FFFF
      {"\xe2\x82", "\\xE2\\x82", "'\\xE2\\x82'", false},                 // cut short
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'", true},
      {"a\\nb", "a\\nb", "'a\\\\nb'", true},  // a backslash and n is not a newline
      {"a\nb\tc\r", "a\nb\tc\r", "'a\\nb\\tc\\r'", true},
      {"it's", "it's", "'it\\'s'", true},
      {std::string("nul\0bell\x07", 9), std::string("nul\0bell\x07", 9), "'nul\\x00bell\\x07'", true},
      {"del\x7f", "del\x7f", "'del\\x7F'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(IsUtf8(c.in), c.valid);
    EXPECT_EQ(Utf8(c.in), c.utf8);
    EXPECT_TRUE(IsUtf8(Utf8(c.in)));
    EXPECT_EQ(Quoted(c.in), c.quoted);
  }
  EXPECT_EQ(Escaped("say \"hi\"", '"'), "say \\\"hi\\\"");
}

TEST(TextTest, HelpWrapsBetweenWordsBelowItsDescription) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"  --a X    short\nnext\n", "  --a X    short\nnext\n"},  // fits: as it was
      {"  --a X    one two three four five", "  --a X    one two three four\n           five"},
      {"lead text that is long and longer", "lead text that is long and\nlonger"},  // no description column
      {"  --a    abcdefghijklmnopqrstuvwxyz0123 tail",  // a word longer than the room stays whole
       "  --a    abcdefghijklmnopqrstuvwxyz0123\n         tail"},
      {"  --an-option-name-long  the rest of it", "  --an-option-name-long  the\n  rest of it"},  // column past half
      {"ends in blanks   \n", "ends in blanks\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(WrapHelp(c.in, 30), c.out) << c.in;
}

TEST(TextTest, NoLineEndsInBlanks) {
  const struct {
    std::string in, out;
  } cases[] = {{"a  ", "a"}, {"a \t\nb  \n", "a\nb\n"}, {"  \n\n", "\n\n"}, {"a b", "a b"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(WithoutTrailingBlanks(c.in), c.out) << c.in;
}

class GroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "korvel-group-XXXXXX").string();
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string File(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_;
};

// One member refused or failing: nothing of the group is written, nothing
// left behind; all fine: every member written, an old file replaced.
TEST_F(GroupTest, AllOrNone) {
  Write(File("old"), "old");
  ASSERT_EQ(mkfifo(File("fifo").c_str(), 0600), 0);  // no reader: refused when written
  fs::create_directory(File("folder"));
  const struct {
    std::vector<std::string> names;
    const char* error;
  } refused[] = {{{"new", "old", "fifo"}, "a FIFO that no process reads"},
                 {{"new", "old", "folder"}, "is a folder"},
                 {{"new", "old", "new"}, "named twice"},
                 {{"new", "folder/../old", "old"}, "named twice"}};
  for (const auto& c : refused) {
    std::vector<OutputItem> group;
    for (const std::string& n : c.names) group.push_back({File(n), "fresh"});
    const WriteResult r = WriteOutputGroup(group);
    EXPECT_FALSE(r.Ok());
    EXPECT_NE(r.Error.find(c.error), std::string::npos) << r.Error;
    EXPECT_EQ(Read(File("old")), "old");
    EXPECT_EQ(Names(), (std::vector<std::string>{"fifo", "folder", "old"}));
  }
  const WriteResult r = WriteOutputGroup({{File("new"), "one"}, {File("old"), "two"}});
  ASSERT_TRUE(r.Ok()) << r.Error;
  EXPECT_EQ(Read(File("new")), "one");
  EXPECT_EQ(Read(File("old")), "two");
  EXPECT_EQ(Names(), (std::vector<std::string>{"fifo", "folder", "new", "old"}));
}

// A file the run has read is never an output of it, through a link too.
TEST_F(GroupTest, AnInputIsNeverWritten) {
  Write(File("input"), "keep");
  fs::create_symlink(File("input"), File("link"));
  std::string why;
  ASSERT_TRUE(ReadInputFile(File("input"), 100, why)) << why;
  for (const char* name : {"input", "link"}) {
    const WriteResult r = WriteOutputFile(File(name), "overwritten");
    EXPECT_FALSE(r.Ok());
    EXPECT_EQ(r.Exit, kExitUsage);
    EXPECT_NE(r.Error.find("is an input of this run"), std::string::npos) << r.Error;
    EXPECT_FALSE(WriteOutputGroup({{File("other"), "x"}, {File(name), "y"}}).Ok());
  }
  EXPECT_EQ(Read(File("input")), "keep");
  EXPECT_FALSE(fs::exists(File("other")));
}

// A file that an output of the run names is never read, even one that no
// option names as an input (found as the run goes), through a link too; the
// run's check names the clash afterwards.
TEST_F(GroupTest, AnOutputIsNeverRead) {
  Write(File("output"), "keep");
  fs::create_symlink(File("output"), File("link"));
  NoteOutputPath(File("output"));
  for (const char* name : {"output", "link"}) {
    std::string why;
    EXPECT_FALSE(ReadInputFile(File(name), 100, why));
    EXPECT_EQ(why, "is the output " + Quoted(File("output")) + " of this run; nothing run");
  }
  EXPECT_NE(CheckRunFiles().find("is an input of this run"), std::string::npos);
  EXPECT_EQ(Read(File("output")), "keep");
}

// An output that cannot be written whatever its content is refused before the
// work that makes the content; one that can is left as it is.
TEST_F(GroupTest, AnOutputThatCannotBeWrittenIsRefusedBeforehand) {
  Write(File("file"), "keep");
  fs::create_directory(File("folder"));
  fs::create_symlink(File("nothing"), File("dangling"));
  const struct {
    std::string path, why;  // why: "" when it may be written
  } cases[] = {{File("new"), ""},
               {File("file"), ""},
               {File("folder/new"), ""},
               {File("missing/new"), "cannot be written in " + Quoted(File("missing")) + ": no such file or folder"},
               {File("file/new"), "a part of the path is not a folder"},
               {File("folder"), "is a folder"},
               {File("dangling"), "a symbolic link to nothing"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const WriteResult r = CheckOutputFile(c.path);
    EXPECT_EQ(r.Ok(), c.why.empty()) << r.Error;
    if (!c.why.empty()) {
      EXPECT_NE(r.Error.find(c.why), std::string::npos) << r.Error;
      EXPECT_EQ(r.Exit, kExitOutput);
    }
  }
  EXPECT_EQ(Read(File("file")), "keep");
  EXPECT_EQ(Names(), (std::vector<std::string>{"dangling", "file", "folder"}));
  EXPECT_TRUE(fs::is_empty(File("folder")));
}

// The real reason a file cannot be read.
TEST_F(GroupTest, ReasonsAreTheRealOnes) {
  fs::create_symlink(File("loop-b"), File("loop-a"));
  fs::create_symlink(File("loop-a"), File("loop-b"));
  fs::create_symlink(File("nothing"), File("dangling"));
  fs::create_directory(File("folder"));
  Write(File("big"), std::string(101, 'x'));
  const struct {
    std::string path, why;
  } cases[] = {{File("missing"), "no such file or folder"},
               {File("loop-a"), "a loop of symbolic links"},
               {File("dangling"), "a symbolic link to nothing"},
               {File(std::string(5000, 'n')), "the name is too long"},
               {File("folder"), "is a folder, not a file"},
               {File("big/x"), "a part of the path is not a folder"},
               {File("big"), "101 bytes, more than the 100 allowed"}};
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(ReadInputFile(c.path, 100, why));
    EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
  }
}

}  // namespace
