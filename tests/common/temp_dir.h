// A directory of the running test's own under the system's temporary
// directory, named after the test and the process so that tests run in
// parallel never share one; removed with everything in it when the object
// goes.
#ifndef AMTBOOT_TESTS_COMMON_TEMP_DIR_H
#define AMTBOOT_TESTS_COMMON_TEMP_DIR_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace host_test {

class TestTempDir {
 public:
  TestTempDir() {
    static unsigned serial = 0;
    std::string name = "amtboot";
    if (const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info())
      name += std::string("-") + test->test_suite_name() + "." + test->name();
    for (char &c : name)
      if (c == '/') c = '_';
    name += "-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TestTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TestTempDir(const TestTempDir &) = delete;
  TestTempDir &operator=(const TestTempDir &) = delete;

  const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace host_test

#endif
