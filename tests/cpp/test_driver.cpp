// The driver: numbering, argument checks, and whole decompositions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "dyad.h"
#include "test_support.h"

namespace {

using dyad_test::Coords;
using dyad_test::MakePoints;
using Ids = std::vector<int>;
using Pairs = std::vector<std::pair<Ids, Ids>>;

Pairs Decompose(int n, int dim, double s, const Coords& coords) {
  std::vector<point> points = MakePoints(coords);
  return run_dyad(n, dim, s, points);
}

TEST(RunDyad, WorkedExamples) {
  EXPECT_EQ(Decompose(4, 1, 2.0, {{0}, {1}, {10}, {11}}), (Pairs{{{3}, {2}}, {{1}, {0}}, {{3, 2}, {1, 0}}}));
  EXPECT_EQ(Decompose(2, 2, 1.0, {{0, 0}, {1, 0}}), (Pairs{{{1}, {0}}}));
  EXPECT_TRUE(Decompose(1, 2, 1.0, {{0, 0}}).empty());
  EXPECT_TRUE(Decompose(0, 2, 1.0, {{0, 0}}).empty());
}

TEST(RunDyad, OnlyTheFirstNPointsTakePartButAllAreNumbered) {
  std::vector<point> points = MakePoints({{0}, {1}, {10}, {11}, {5}, {5}});
  for (point& p : points) p.id = -1;
  EXPECT_EQ(run_dyad(4, 1, 2.0, points), (Pairs{{{3}, {2}}, {{1}, {0}}, {{3, 2}, {1, 0}}}));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(points[i].id, i);
}

TEST(RunDyad, NegativeDimIsALengthErrorAfterNumbering) {
  std::vector<point> points = MakePoints({{0}, {1}});
  for (point& p : points) p.id = -1;
  try {
    run_dyad(-5, -1, std::nan(""), points);
    FAIL() << "no exception";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "cannot create std::vector larger than max_size()");
  }
  EXPECT_EQ(points[1].id, 1);
}

struct BadInput {
  const char* name;
  int n;
  int dim;
  double s;
  Coords coords;
  const char* message;
};

class RunDyadRefuses : public ::testing::TestWithParam<BadInput> {};

TEST_P(RunDyadRefuses, WithAMessageNamingTheProblem) {
  const BadInput& c = GetParam();
  try {
    Decompose(c.n, c.dim, c.s, c.coords);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), c.message);
  }
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Cases, RunDyadRefuses,
    ::testing::Values(
        BadInput{"dim_zero", 1, 0, 1.0, {{0}}, "dim must be at least 1, got 0"},
        BadInput{"negative_n", -1, 1, 1.0, {{0}}, "n must not be negative, got -1"},
        BadInput{"n_beyond_the_points", 3, 1, 1.0, {{0}, {1}}, "n = 3 exceeds the number of points (2)"},
        BadInput{"infinite_s", 2, 1, kInf, {{0}, {1}}, "s must be a finite number, got inf"},
        BadInput{"short_point", 2, 2, 1.0, {{0, 0}, {1}}, "point 1 has 1 coordinates, fewer than dim = 2"},
        BadInput{"nan_coordinate", 2, 2, 1.0, {{0, 0}, {1, kNaN}},
                 "point 1 has a non-finite coordinate: coordinate 1 is nan"},
        BadInput{"coinciding_points", 4, 2, 1.0, {{0, 1}, {2, 3}, {-0.0, 1}, {0, 1}},
                 "point 0 and point 2 are equal; the points must be distinct"},
        BadInput{"coinciding_in_one_dimension", 3, 1, 1.0, {{5}, {4}, {4}},
                 "point 1 and point 2 are equal; the points must be distinct"},
        BadInput{"spread_overflows", 2, 1, 1.0, {{-1e308}, {1e308}},
                 "the coordinates in dimension 0 span a range wider than the largest double "
                 "(from -1e+308 to 1e+308)"},
        BadInput{"distance_underflows", 2, 1, 1.0, {{0.0}, {1e-200}},
                 "point 0 and point 1 cannot be separated: they are distinct, but so close "
                 "together that their distance underflows to 0 in double precision"}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

TEST(RunDyad, PointsBeyondNAreNotChecked) {
  EXPECT_EQ(Decompose(2, 2, 1.0, {{0, 0}, {1, 0}, {kNaN}, {0, 0}}), (Pairs{{{1}, {0}}}));
}

TEST(RunDyad, HugeCoordinatesOfOneSignFollowIeeeArithmetic) {
  // Centers overflow to infinity, spreads stay finite: a valid input.
  const Pairs pairs = Decompose(4, 1, 2.0, {{1e308}, {1.2e308}, {1.5e308}, {1.7e308}});
  std::size_t covered = 0;
  for (const auto& [a, b] : pairs) covered += a.size() * b.size();
  EXPECT_EQ(covered, 6u);
}

}  // namespace
