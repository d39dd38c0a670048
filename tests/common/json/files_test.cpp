#include "common/json/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vmwp::json {
namespace {

struct Rec {
  std::string Name;
  int N = 0;
};
constexpr auto JsonFields(const Rec*) { return std::tuple{Field("name", &Rec::Name), Field("n", &Rec::N)}; }

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vmwp-files-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const char* name) { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

TEST_F(FilesTest, ReadErrorsCarryTheirCodes) {
  DeserializerJSON de;
  Rec r;
  struct Case {
    std::string path_or_text;
    bool is_file;
    std::string code;
  };
  std::ofstream(Path("blank.json")) << "   \n";
  std::ofstream(Path("bad.json")) << "{\"n\":\"x\"}";
  const Case cases[] = {
      {"", true, "JSONEmptyFilePath"},
      {Path("missing.json"), true, "JSONFileNotFound"},
      {dir_.string(), true, "JSONInvalidFilePathOrUnableToRead"},
      {Path("blank.json"), true, "JSONInvalidStream"},
      {Path("bad.json"), true, "JSONFailedToDeserialize"},
      {"", false, "JSONBlankString"},
      {"]", false, "JSONInvalidStream"},
      {"   ", false, "JSONInvalidStream"},
      {"  }", false, "JSONInvalidStream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path_or_text + " " + c.code);
    Error e = c.is_file ? de.ReadFile(&r, c.path_or_text) : de.ReadString(&r, c.path_or_text);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.IsException());
    EXPECT_EQ(e.GetErrorCode(), c.code);
  }
  EXPECT_EQ(de.ReadString<Rec>(nullptr, "{}").GetErrorCode(), "JSONNotAPointerOrNil");
  EXPECT_TRUE(de.ReadFile(&r, Path("bad.json")).GetInnerError()) << "the decoder's error is kept as inner error";
}

TEST_F(FilesTest, PermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  std::ofstream(Path("locked.json")) << "{}";
  ::chmod(Path("locked.json").c_str(), 0);
  Rec r;
  EXPECT_EQ(DeserializerJSON().ReadFile(&r, Path("locked.json")).GetErrorCode(), "JSONFilePermissionDenied");
}

TEST_F(FilesTest, WriteFileReplacesContentWithIndentedJSON) {
  SerializerJSON se;
  std::ofstream(Path("out.json")) << std::string(500, 'x');
  ASSERT_FALSE(se.WriteFile(Path("out.json"), Rec{"a&b", 2}));
  std::ifstream in(Path("out.json"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{\n   \"name\": \"a\\u0026b\",\n   \"n\": 2\n}\n");
  Rec back;
  ASSERT_FALSE(DeserializerJSON().ReadFile(&back, Path("out.json")));
  EXPECT_EQ(back.Name, "a&b");
  EXPECT_EQ(se.WriteFile("", Rec{}).GetErrorCode(), "JSONEmptyFilePath");
  EXPECT_EQ(se.WriteFile(Path("no/such/dir/x.json"), Rec{}).GetErrorCode(), "ErrJSONFileCreateError");
  auto bytes = se.WriteByteStream(Rec{"x", 1});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->back(), '\n');
}

}  // namespace
}  // namespace vmwp::json
