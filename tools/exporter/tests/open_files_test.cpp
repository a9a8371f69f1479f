// The open-file limit: raised to the hard one, checked against
// --handle.max, and the packaged unit's LimitNOFILE= large enough for the
// default.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <string>

#include "flags.h"
#include "open_files.h"

using namespace exporter;

// The limit belongs to the whole process, so the test lowers it, lets the code raise it and puts
// the saved one back.
TEST(ExporterLimits, SoftLimitIsRaisedToTheHardOne)
{
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < 64)
        GTEST_SKIP() << "hard open-file limit " << saved.rlim_max << " is too low to lower the soft one";
    // Only the soft limit changes. An unprivileged process could not raise a lowered hard limit
    // again.
    rlimit low = saved;
    low.rlim_cur = 32;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    open_file_limit l;
    std::string error;
    ASSERT_TRUE(raise_open_file_limit(&l, &error)) << error;
    EXPECT_EQ(l.before, 32u);
    EXPECT_EQ(l.soft, saved.rlim_max);
    EXPECT_EQ(l.hard, saved.rlim_max);
    // Asks the system again, so the test does not rest on what the function reports of itself.
    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST(ExporterLimits, WarningSaysTheNumbers)
{
    // The numbers fit two descriptors a handle plus the second argument plus 64: 2 * 10,000 + 528
    // + 64 = 20,592.
    EXPECT_EQ(descriptors_needed(10000, 528), 20592u);
    EXPECT_EQ(open_file_limit_warning(10000, 528, 20592), "");
    const std::string w = open_file_limit_warning(10000, 528, 1024);
    EXPECT_NE(w.find("the open-file limit is 1024, but --handle.max=10000 needs 20592 descriptors"),
              std::string::npos)
        << w;
    // The device count fits (1,024 - 64) / 2 = 480, and for a limit of 100 below, (100 - 64) / 2 =
    // 18.
    EXPECT_NE(w.find("beyond about 480 devices"), std::string::npos) << w;
    EXPECT_NE(open_file_limit_warning(10, 528, 100).find("beyond about 18 devices"), std::string::npos);
}

// The packaged unit must hold the default --handle.max with room to spare.
TEST(ExporterLimits, PackagedUnitFitsTheDefaultHandleMax)
{
    std::ifstream unit(OLVADI_EXPORTER_UNIT);
    ASSERT_TRUE(unit) << OLVADI_EXPORTER_UNIT;
    std::string line;
    // Stays 0 when the unit has no such line, which then fails the comparison at the end.
    uint64_t limit = 0;
    while (std::getline(unit, line))
        if (line.rfind("LimitNOFILE=", 0) == 0)
            limit = std::stoull(line.substr(12));
    // Left at its defaults, so raising one of them without the unit shows here.
    options o;
    const uint64_t needed = descriptors_needed(o.max_handles, o.max_in_flight + 16);
    // Half as much again is asked for: a need of 20,592 would call for at least 30,888.
    EXPECT_GE(limit, needed * 3 / 2) << "LimitNOFILE=" << limit << " for " << needed << " descriptors";
}
