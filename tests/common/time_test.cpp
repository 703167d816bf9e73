/*
 * Checks a time value made of Unix seconds, nanoseconds and a UTC offset, through its
 * constructors, its text forms and its arithmetic. Most cases start from the instant 1700000000,
 * 2023-11-14 22:13:20 UTC, so the expected texts can be worked out from one another. Formatting is
 * checked against fixed strings and then parsed back, for the RFC 3339 form and for the store
 * form, whose parser accepts more shapes. Equality compares instants alone, so the offset is
 * checked separately wherever it matters.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "common/time.h"

namespace halcyra {
namespace {

using namespace std::chrono_literals;

// The default value is the start of year 1, not the Unix epoch: FromUnix(0) is an ordinary time
// and not zero. Both text forms must bring the zero time back as zero.
TEST(Time, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.FormatStore(), "0001-01-01 00:00:00+00:00");
  auto parsed = Time::ParseStore(zero.FormatStore());
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
  auto rfc = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(rfc);
  EXPECT_TRUE(rfc->IsZero());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

TEST(Time, FormatsRfc3339) {
  // The nano form drops trailing zeros, so 120000000 ns prints as .12, and the whole form cuts the
  // fraction without rounding. Nanoseconds count forward even before 1970: -1 s plus 250000000 ns
  // is 23:59:59.25. The offset -(3 * 3600 + 30 * 60) moves 22:13:20 back to 18:43:20.
  struct Case {
    Time t;
    const char* nano;
    const char* whole;
  } cases[] = {
      {Time::FromUnix(1700000000), "2023-11-14T22:13:20Z", "2023-11-14T22:13:20Z"},
      {Time::FromUnix(1700000000, 120000000), "2023-11-14T22:13:20.12Z", "2023-11-14T22:13:20Z"},
      {Time::FromUnix(1700000000, 1), "2023-11-14T22:13:20.000000001Z", "2023-11-14T22:13:20Z"},
      {Time::FromUnix(1700000000, 0, 2 * 3600), "2023-11-15T00:13:20+02:00", "2023-11-15T00:13:20+02:00"},
      {Time::FromUnix(1700000000, 500000000, -(3 * 3600 + 30 * 60)), "2023-11-14T18:43:20.5-03:30",
       "2023-11-14T18:43:20-03:30"},
      {Time::FromUnix(-1), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {Time::FromUnix(-1, 250000000), "1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59Z"},
      {Time::FromUnix(951782400), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(c.t.FormatRFC3339(), c.whole);
    // Only the nano text is parsed back, as the whole form has lost the fraction.
    auto back = Time::ParseRFC3339(c.nano);
    ASSERT_TRUE(back) << c.nano;
    EXPECT_EQ(*back, c.t) << c.nano;
    EXPECT_EQ(back->OffsetSeconds(), c.t.OffsetSeconds()) << c.nano;
  }
}

TEST(Time, ParsesRfc3339Forms) {
  // The clock reading minus the offset gives the instant: 00:13:20 at +02:00 is 22:13:20 UTC on
  // the day before, the same Unix second as the first row.
  struct Case {
    const char* text;
    int64_t unix;
    int32_t nanos;
    int32_t offset;
  } cases[] = {
      {"2023-11-14T22:13:20Z", 1700000000, 0, 0},
      {"2023-11-14T22:13:20.5Z", 1700000000, 500000000, 0},
      {"2023-11-14T22:13:20.123456789Z", 1700000000, 123456789, 0},
      {"2023-11-14T22:13:20.1234567891Z", 1700000000, 123456789, 0},  // digits past 9 dropped
      {"2023-11-15T00:13:20+02:00", 1700000000, 0, 7200},
      {"2023-11-14T17:13:20-05:00", 1700000000, 0, -18000},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->Unix(), c.unix) << c.text;
    EXPECT_EQ(t->Nanos(), c.nanos) << c.text;
    EXPECT_EQ(t->OffsetSeconds(), c.offset) << c.text;
  }
  // This form is strict: the T, the seconds and a zone are required, a dot needs digits after it,
  // the year has four digits and nothing may follow the zone.
  for (const char* bad : {"", "2023-11-14", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20", "2023-11-14T22:13Z",
                          "2023-13-14T22:13:20Z", "2023-11-14T25:13:20Z", "2023-11-14T22:13:20.Z",
                          "2023-11-14T22:13:20Zjunk", "23-11-14T22:13:20Z"}) {
    EXPECT_FALSE(Time::ParseRFC3339(bad)) << bad;
  }
}

TEST(Time, RefusesDatesThatDoNotExist) {
  // A day past the end of its month is refused, not carried into the next as AddDate does. 2100 is
  // divisible by 100 but not by 400, so it has no 29 February, while 2000 below has one. Second 60
  // is refused too.
  for (const char* bad : {"2023-02-29", "2023-04-31 10:00:00", "2100-02-29T00:00:00", "2023-11-14 22:13:60",
                          "2023-00-10", "2023-11-00"}) {
    EXPECT_FALSE(Time::ParseStore(bad)) << bad;
  }
  EXPECT_FALSE(Time::ParseRFC3339("2023-02-30T00:00:00Z"));
  EXPECT_FALSE(Time::ParseRFC3339("2023-11-14T22:13:60Z"));
  for (const char* good : {"2024-02-29", "2000-02-29 00:00:00", "2023-12-31T23:59:59", "2023-04-30"}) {
    EXPECT_TRUE(Time::ParseStore(good)) << good;
  }
}

TEST(Time, StoreFormRoundTrips) {
  Time cases[] = {
      Time::FromUnix(1700000000),
      Time::FromUnix(1700000000, 100000000),
      Time::FromUnix(1700000000, 123456789),
      Time::FromUnix(1700000000, 10, 5 * 3600 + 30 * 60),
      Time::FromUnix(1700000000, 0, -7 * 3600),
      Time::FromUnix(-86400 * 365, 999999999),
      Time(),
  };
  for (const Time& t : cases) {
    std::string text = t.FormatStore();
    auto back = Time::ParseStore(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, t) << text;
    EXPECT_EQ(back->OffsetSeconds(), t.OffsetSeconds()) << text;
    // Formatting the parsed value again must give the same text, so a stored time does not drift
    // when it is read and written back.
    EXPECT_EQ(back->FormatStore(), text);
  }
  EXPECT_EQ(Time::FromUnix(1700000000, 100000000).FormatStore(), "2023-11-14 22:13:20.1+00:00");
  EXPECT_EQ(Time::FromUnix(1700000000, 0, -7 * 3600).FormatStore(), "2023-11-14 15:13:20-07:00");
}

TEST(Time, ParsesEveryStoreForm) {
  // Missing parts count as zero: without seconds the time is 20 s earlier, and a date alone is
  // midnight, 22 * 3600 + 13 * 60 + 20 = 80000 s earlier. A numeric offset followed by a zone name
  // is read by its number, so 17:13:20 -0500 is 22:13:20 UTC.
  struct Case {
    const char* text;
    int64_t unix;
    int32_t nanos;
    int32_t offset;
  } cases[] = {
      {"2023-11-14 22:13:20.5+00:00", 1700000000, 500000000, 0},
      {"2023-11-15 00:13:20.5+02:00", 1700000000, 500000000, 7200},
      {"2023-11-15T00:13:20.5+02:00", 1700000000, 500000000, 7200},
      {"2023-11-14 22:13:20.5", 1700000000, 500000000, 0},         // no offset: UTC
      {"2023-11-14T22:13:20.5", 1700000000, 500000000, 0},
      {"2023-11-14 22:13:20", 1700000000, 0, 0},                   // no fraction
      {"2023-11-14T22:13:20", 1700000000, 0, 0},
      {"2023-11-14 22:13", 1700000000 - 20, 0, 0},                 // no seconds
      {"2023-11-14T22:13", 1700000000 - 20, 0, 0},
      {"2023-11-14", 1700000000 - (22 * 3600 + 13 * 60 + 20), 0, 0},  // date alone
      {"2023-11-14 17:13:20.123456789 -0500 EST", 1700000000, 123456789, -18000},
      {"2023-11-14 22:13:20 +0000 UTC", 1700000000, 0, 0},
      {"2023-11-14 22:13:20Z", 1700000000, 0, 0},                  // trailing Z ignored
      {"2023-11-14T22:13:20.25Z", 1700000000, 250000000, 0},
      {"2023-11-14Z", 1700000000 - (22 * 3600 + 13 * 60 + 20), 0, 0},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseStore(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->Unix(), c.unix) << c.text;
    EXPECT_EQ(t->Nanos(), c.nanos) << c.text;
    EXPECT_EQ(t->OffsetSeconds(), c.offset) << c.text;
  }
  // Leniency has limits: an hour needs its minutes, a dot needs digits, the offset must be whole,
  // and only one word may follow it.
  for (const char* bad : {"", "yesterday", "2023-11", "2023-11-14 22", "2023-11-14 22:13:20 +0000 UTC extra",
                          "2023-11-14X22:13:20", "2023-11-14 22:13:20.+00:00", "2023-11-14 22:13:20+0"}) {
    EXPECT_FALSE(Time::ParseStore(bad)) << bad;
  }
}

// Unparsable text is recorded as a failure and gives the zero time, so the calling test can go on.
Time At(const char* store_text) {
  auto t = Time::ParseStore(store_text);
  EXPECT_TRUE(t) << store_text;
  return t.value_or(Time());
}

TEST(Time, AddDateNormalisesLikeGo) {
  // Years and months move the calendar fields first, then a day the month lacks runs over: 31
  // January 2023 plus a month is 31 February, three days past the 28th, so 3 March. In the row at
  // -02:00 the UTC date is already 1 February, and counting from that would give 28 February at
  // 23:30 instead.
  struct Case {
    const char* from;
    int years, months, days;
    const char* want;
  } cases[] = {
      {"2023-10-31 10:00:00+00:00", 0, 1, 0, "2023-12-01 10:00:00+00:00"},  // Nov 31 -> Dec 1
      {"2023-01-31 00:00:00+00:00", 0, 1, 0, "2023-03-03 00:00:00+00:00"},  // Feb 31, not a leap year
      {"2024-01-31 00:00:00+00:00", 0, 1, 0, "2024-03-02 00:00:00+00:00"},  // leap year
      {"2024-02-29 12:00:00+00:00", 1, 0, 0, "2025-03-01 12:00:00+00:00"},
      {"2023-03-31 00:00:00+00:00", 0, -1, 0, "2023-03-03 00:00:00+00:00"},
      {"2023-01-15 00:00:00+00:00", 0, -1, 0, "2022-12-15 00:00:00+00:00"},
      {"2023-01-15 00:00:00+00:00", 0, -13, 0, "2021-12-15 00:00:00+00:00"},
      {"2023-12-31 23:59:59.5+00:00", 0, 0, 1, "2024-01-01 23:59:59.5+00:00"},
      {"2023-03-01 00:00:00+00:00", 0, 0, -1, "2023-02-28 00:00:00+00:00"},
      {"2023-11-14 22:13:20+00:00", 0, 0, -30, "2023-10-15 22:13:20+00:00"},
      {"2023-06-15 08:00:00+05:30", 0, 0, 0, "2023-06-15 08:00:00+05:30"},
      {"2023-01-31 23:30:00-02:00", 0, 1, 0, "2023-03-03 23:30:00-02:00"},  // calendar at the time's own offset
      {"1970-01-01 00:00:00+00:00", 0, 0, -1, "1969-12-31 00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    Time got = At(c.from).AddDate(c.years, c.months, c.days);
    EXPECT_EQ(got.FormatStore(), c.want) << c.from << " + " << c.years << "y" << c.months << "m" << c.days << "d";
  }
}

TEST(Time, NegativeUnixAndMillis) {
  // Seconds round down so that nanoseconds stay positive: -1500 ms is -2 s plus 500000000 ns.
  Time t = Time::FromUnixMillis(-1500);
  EXPECT_EQ(t.Unix(), -2);
  EXPECT_EQ(t.Nanos(), 500000000);
  EXPECT_EQ(t.UnixMillis(), -1500);
  EXPECT_EQ(t.FormatRFC3339Nano(), "1969-12-31T23:59:58.5Z");
  // A negative nanosecond argument borrows a second, giving -1 s and 999999999 ns.
  EXPECT_EQ(Time::FromUnix(0, -1).FormatRFC3339Nano(), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Time::FromUnix(-62135596800).FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(Time::FromUnixMillis(1700000000123).UnixMillis(), 1700000000123);
  EXPECT_EQ(Time::FromUnix(-1).UnixNanos(), -1000000000);
}

TEST(Time, AddCarriesAcrossSecondsBothWays) {
  Time t = Time::FromUnix(100, 900000000);
  // 100.9 s plus 0.2 s carries to 101.1 s; taking 0.95 s away borrows and gives 99.95 s.
  EXPECT_EQ(t.Add(200ms), Time::FromUnix(101, 100000000));
  EXPECT_EQ(t.Add(-950ms), Time::FromUnix(99, 950000000));
  EXPECT_EQ(t.Add(-100s), Time::FromUnix(0, 900000000));
  EXPECT_EQ(Time::FromUnix(0).Add(-1ns), Time::FromUnix(-1, 999999999));
  EXPECT_EQ(t.In(3600).Add(1s).OffsetSeconds(), 3600);
}

TEST(Time, SystemClockConversionsAgree) {
  auto now = std::chrono::system_clock::now();
  Time t = Time::FromSystem(now);
  EXPECT_EQ(t.ToSystem(), std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  EXPECT_EQ(t.OffsetSeconds(), 0);
  // A clock value before 1970 must keep its half second and sign on conversion.
  Time before = Time::FromSystem(std::chrono::system_clock::time_point(-1500ms));
  EXPECT_EQ(before.UnixMillis(), -1500);
}

TEST(Time, OffsetChangesPresentationNotInstant) {
  Time utc = Time::FromUnix(1700000000);
  // 22:13:20 plus nine hours passes midnight, so the printed date changes while the instant stays
  // equal.
  Time east = utc.In(9 * 3600);
  EXPECT_EQ(east, utc);
  EXPECT_EQ(east.FormatStore(), "2023-11-15 07:13:20+09:00");
  EXPECT_EQ(east.UTC().FormatStore(), "2023-11-14 22:13:20+00:00");
  EXPECT_LT(utc, utc.Add(1ns));
}

}  // namespace
}  // namespace halcyra
