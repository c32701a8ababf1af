#include "platform/http/date.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <cstdlib>
#include <ctime>

#include "platform/objstore/tests/temp_dir.h"

namespace http {
namespace {

using std::chrono::system_clock;

TEST(HttpDate, FormatsAndParsesTheImfFixdate) {
  const auto t = system_clock::from_time_t(784111777);
  EXPECT_EQ(http_date(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date(system_clock::from_time_t(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), t);
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT trailing", "1994-11-06"}) {
    EXPECT_EQ(parse_http_date(bad), std::nullopt) << bad;
  }
}

// The desktop shell puts the whole process in the user's locale: a date header must stay
// English all the same, or the cloud services refuse the request.
TEST(HttpDate, StaysEnglishInAnotherLocale) {
  objstore::testing::TempDir dir;
  std::string build = "localedef -i de_DE -f UTF-8 " + dir.path() + "/de_DE.UTF-8 >/dev/null 2>&1";
  (void)std::system(build.c_str());
  setenv("LOCPATH", dir.path().c_str(), 1);
  const bool german = setlocale(LC_TIME, "de_DE.UTF-8") != nullptr;
  unsetenv("LOCPATH");
  if (!german) GTEST_SKIP() << "no de_DE locale could be built here (localedef and its sources are needed)";

  const auto t = system_clock::from_time_t(0);
  std::tm tm{};
  std::time_t secs = 0;
  gmtime_r(&secs, &tm);
  char local[64];
  std::strftime(local, sizeof local, "%a, %d %b %Y", &tm);
  std::string date = http_date(t);
  auto parsed = parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT");
  setlocale(LC_TIME, "C");

  EXPECT_STREQ(local, "Do, 01 Jan 1970");  // the locale is in force
  EXPECT_EQ(date, "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(parsed, system_clock::from_time_t(784111777));
}

}  // namespace
}  // namespace http
