// The driver: numbering, argument checks, and whole decompositions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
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

// Gives each test the full run_dyad call on points built from plain coordinate rows, so a case
// reads as n, dim, s and its coordinates.
Pairs Decompose(int n, int dim, double s, const Coords& coords) {
  std::vector<point> points = MakePoints(coords);
  return run_dyad(n, dim, s, points);
}

TEST(RunDyad, WorkedExamples) {
  // The clusters {10, 11} and {0, 1} have centers 10.5 and 0.5 and radius 0.5. The wellsep cases
  // fit a ratio of distance / larger radius − 2, which here is 10 / 0.5 − 2 = 18 > 2, so the
  // clusters form one pair. Each cluster's own two points form another pair.
  EXPECT_EQ(Decompose(4, 1, 2.0, {{0}, {1}, {10}, {11}}), (Pairs{{{3}, {2}}, {{1}, {0}}, {{3, 2}, {1, 0}}}));
  EXPECT_EQ(Decompose(2, 2, 1.0, {{0, 0}, {1, 0}}), (Pairs{{{1}, {0}}}));
  // A single point has no pairs. With n = 0 nothing takes part, even though a point is given.
  EXPECT_TRUE(Decompose(1, 2, 1.0, {{0, 0}}).empty());
  EXPECT_TRUE(Decompose(0, 2, 1.0, {{0, 0}}).empty());
}

TEST(RunDyad, OnlyTheFirstNPointsTakePartButAllAreNumbered) {
  std::vector<point> points = MakePoints({{0}, {1}, {10}, {11}, {5}, {5}});
  // The ids are spoiled first, so the check below proves that run_dyad writes them itself.
  for (point& p : points) p.id = -1;
  // Points 4 and 5 coincide, yet the result equals the four-point example: only the first n points
  // are checked and decomposed.
  EXPECT_EQ(run_dyad(4, 1, 2.0, points), (Pairs{{{3}, {2}}, {{1}, {0}}, {{3, 2}, {1, 0}}}));
  // Numbering covers all six points, not only the first n.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(points[i].id, i);
}

TEST(RunDyad, NegativeDimIsALengthErrorAfterNumbering) {
  std::vector<point> points = MakePoints({{0}, {1}});
  for (point& p : points) p.id = -1;
  try {
    // A negative n and a NaN s would each be refused on their own. Yet a negative dim is expected
    // to raise a length error from a vector allocation before either check is made.
    run_dyad(-5, -1, std::nan(""), points);
    FAIL() << "no exception";
  } catch (const std::length_error& e) {
    // The expected text is the one the standard library's vector gives when a requested size
    // exceeds max_size().
    EXPECT_STREQ(e.what(), "cannot create std::vector larger than max_size()");
  }
  // Point 1 carries its input position as id although the call threw, so numbering happens before
  // the dim is used.
  EXPECT_EQ(points[1].id, 1);
}

// One refused input: name becomes the test's suffix, and message is the exact what() text
// expected.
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
    // Only invalid_argument is caught, so any other exception type fails the test.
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
                 "together that their distance underflows to 0 in double precision"},
        // The distance of {2e154, 3e154} and {6e153} squares to infinity.
        BadInput{"squared_distance_overflows", 3, 1, 2.0, {{6e153}, {2e154}, {3e154}},
                 "a group of 2 points (point 2 among them) and point 0 cannot be separated: the coordinates "
                 "are too large for squared distances in double precision; scale them first"},
        // The radius of {0, 3e-162} squares to 0.
        BadInput{"squared_radius_underflows", 3, 1, 2.0, {{0.0}, {3e-162}, {6.5e-162}},
                 "a group of 2 points (point 1 among them) and point 2 cannot be separated: the coordinates "
                 "are too close together for squared distances in double precision; scale them first"}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

// Point 2 has one coordinate, which is NaN, and point 3 repeats point 0, yet with n = 2 the call
// succeeds.
TEST(RunDyad, PointsBeyondNAreNotChecked) {
  EXPECT_EQ(Decompose(2, 2, 1.0, {{0, 0}, {1, 0}, {kNaN}, {0, 0}}), (Pairs{{{1}, {0}}}));
}

TEST(RunDyad, ShortPointsAreRefusedBeforeAnythingIsAllocatedPerDimension) {
  // 30 points of 2 coordinates against dims whose rows would take 4 GiB and
  // 480 GiB.
  for (int dim : {1 << 24, std::numeric_limits<int>::max()}) {
    try {
      // The 30 rows are also identical, yet the error names the short point 0. So coordinate
      // counts are checked before distinctness and before anything sized by dim.
      Decompose(30, dim, 2.0, Coords(30, {1.0, 2.0}));
      FAIL() << "no exception for dim " << dim;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "point 0 has 2 coordinates, fewer than dim = " + std::to_string(dim));
    }
  }
}

// Sums of squares out of range that only make the search split further: the
// pairs are single points, and correct.
TEST(RunDyad, SquaresOutOfRangeThatOnlySplitFurtherGiveSinglePointPairs) {
  // Neighbouring points lie about 1e307 apart, so their squared distances overflow. The expected
  // result is three single-point pairs, one for each unordered pair.
  EXPECT_EQ(Decompose(3, 1, 2.0, {{1.7e308}, {1.6e308}, {1.5e308}}), (Pairs{{{1}, {2}}, {{0}, {1}}, {{0}, {2}}}));
  std::mt19937 rng(31);
  // Seed 31 makes the random set the same on every run.
  Coords scaled = dyad_test::RandomCoords(rng, 300, 2, false);
  for (auto& c : scaled)
    for (double& x : c) x *= 1e160;
  const Pairs pairs = Decompose(300, 2, 2.0, scaled);
  // Each pair holds two points, and the count equals the number of unordered point pairs: 300 ·
  // 299 / 2 = 44850.
  EXPECT_EQ(pairs.size(), 300u * 299u / 2u);
  for (const auto& [a, b] : pairs) EXPECT_EQ(a.size() + b.size(), 2u);
}

TEST(RunDyad, HugeCoordinatesOfOneSignFollowIeeeArithmetic) {
  // Centers overflow to infinity, spreads stay finite: a valid input.
  const Pairs pairs = Decompose(4, 1, 2.0, {{1e308}, {1.2e308}, {1.5e308}, {1.7e308}});
  std::size_t covered = 0;
  for (const auto& [a, b] : pairs) covered += a.size() * b.size();
  // Each pair covers |a| · |b| point pairs, and the total must be 4 · 3 / 2 = 6.
  EXPECT_EQ(covered, 6u);
}

}  // namespace
